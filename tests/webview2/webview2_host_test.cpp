// The WebView2 host's own logic under Wine, with the runtime replaced by a double of the SDK's
// interfaces: the window, what goes in before the first navigation, the content server, the
// lock-down and the bridge. A real window and message loop run in every test.
#include <windows.h>
// after windows.h
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <thread>

#include "host_runner.hpp"
#include "window_text.hpp"

namespace velmora::testing {
using namespace velmora::host;
using namespace velmora::host::win;
namespace {

using json = nlohmann::json;

// The scenario runs inside the host's message loop, while the window still exists, so sizes,
// title, style and icon are copied into locals there and checked after run_host returns. The icon
// handle is kept just to compare it with null.
TEST(WebView2Window, OpensWithTheTitleAndClientSizeAndFitsTheWebviewToIt) {
  FakeWebView2 fake;
  RECT client{}, resized{}, bounds_after{};
  std::wstring title;
  UINT dpi = 0;
  LONG_PTR style = 0;
  HICON icon = nullptr;
  const auto ran = run_host(fake, [&](WebViewHost& host) {
    auto* window = static_cast<HWND>(host.native_window());
    title = text_of(window);
    dpi = GetDpiForWindow(window);
    GetClientRect(window, &client);
    style = GetWindowLongPtrW(window, GWL_STYLE);
    icon = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0));
    // A client rectangle starts at 0,0, so its right and bottom are the width and height the
    // webview's bounds must match.
    EXPECT_EQ(fake.bounds.right, client.right);
    EXPECT_EQ(fake.bounds.bottom, client.bottom);
    // The call comes from the window's own thread, so the size messages are handled before it
    // returns and fake.bounds can be read straight away. 500 by 400 is the outer size; the client
    // area comes out smaller by the frame and caption.
    SetWindowPos(window, nullptr, 0, 0, 500, 400, SWP_NOMOVE | SWP_NOZORDER);  // narrower than the page's layout
    GetClientRect(window, &resized);
    bounds_after = fake.bounds;
    // run_host blocks in the message loop until the window closes, so a scenario has to end by
    // closing it.
    host.close();
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(title, L"Velmora Updater");
  // 980 by 680 is the size at 96 dpi and scales with the window's dpi: at 120 dpi the client area
  // must be 1225 by 850.
  EXPECT_EQ(client.right, MulDiv(980, static_cast<int>(dpi), 96));
  EXPECT_EQ(client.bottom, MulDiv(680, static_cast<int>(dpi), 96));
  // The mask leaves out bits such as WS_VISIBLE, so the check holds just when each of the listed
  // frame parts is present.
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX | WS_MINIMIZEBOX | WS_CAPTION | WS_SYSMENU),
            WS_THICKFRAME | WS_MAXIMIZEBOX | WS_MINIMIZEBOX | WS_CAPTION | WS_SYSMENU);
  EXPECT_NE(icon, nullptr);
  EXPECT_LT(resized.right, client.right);  // no minimum size held it
  EXPECT_EQ(bounds_after.right, resized.right);
  EXPECT_EQ(bounds_after.bottom, resized.bottom);
  EXPECT_TRUE(fake.closed);  // the controller was closed with the window
}

TEST(WebView2Window, PutsTheBridgeAndTheContentServerInPlaceBeforeTheFirstNavigation) {
  FakeWebView2 fake;
  const auto ran = run_host(fake, [](WebViewHost& host) { host.close(); });
  ASSERT_TRUE(ran) << ran.error();
  const auto navigate = position(fake.calls, "Navigate http://velmora.localhost/index.html");
  // Asserted, because the index is the reference point for the order checks below.
  ASSERT_GE(navigate, 0);
  for (const char* before :
       {"AddScriptToExecuteOnDocumentCreated", "AddWebResourceRequestedFilter", "add_WebResourceRequested",
        "add_WebMessageReceived", "add_NavigationStarting", "add_NewWindowRequested", "add_PermissionRequested"}) {
    const auto at = position(fake.calls, before);
    // Both checks are needed: a call that was not made has position -1, which would pass the order
    // check alone.
    EXPECT_GE(at, 0) << before;
    EXPECT_LT(at, navigate) << before;
  }
  // position() finds the first match, so a second navigation to the page shows up just in a count.
  const auto navigations = std::ranges::count(fake.calls, std::string("Navigate http://velmora.localhost/index.html"));
  EXPECT_EQ(navigations, 1);
  // The host must hand the version it got from the runtime query on to the environment options;
  // this is the double's default version.
  EXPECT_EQ(fake.target_version, "138.0.3351.48");
  const std::string script = narrow(fake.document_script);
  // Only the top frame of the app's own page gets the bridge, then the link rule.
  EXPECT_TRUE(
      script.starts_with("if (window === window.top && window.location.origin === \"http://velmora.localhost\") {"));
  EXPECT_NE(script.find("__VELMORA_IPC__"), std::string::npos);
  EXPECT_LT(script.find("__VELMORA_IPC__"), script.find("plugin:opener|open_url"));
  EXPECT_EQ(script.find("__VELMORA_KEY__"), std::string::npos);  // the key was put in
}

TEST(WebView2Window, ServesTheContentTableOnItsOwnOriginOnly) {
  FakeWebView2 fake;
  std::vector<std::pair<std::wstring, ServedResponse>> served;
  const auto ran = run_host(fake, [&](WebViewHost& host) {
    // The order matters: the first five addresses line up by index with the expected table below,
    // and the last two are checked as served[5] and served[6].
    for (const wchar_t* uri :
         {L"http://velmora.localhost/index.html", L"http://velmora.localhost/assets/page.js",
          L"http://velmora.localhost/assets/style%2Ecss?v=1", L"http://velmora.localhost/no/such/file#top",
          L"http://velmora.localhost", L"https://fonts.example.com/css2", L"http://velmora.localhost.example.com/"}) {
      served.emplace_back(uri, request_resource(fake, uri));
    }
    host.close();
  });
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(fake.resource_filters.size(), 1u);
  EXPECT_EQ(fake.resource_filters[0].first, L"http://velmora.localhost/*");
  EXPECT_EQ(fake.resource_filters[0].second, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);

  // The path is the table entry that must be served, not the path asked for:
  // /assets/style%2Ecss?v=1 is decoded and loses its query to become /assets/style.css, while
  // /no/such/file#top and the bare origin both come back as /index.html.
  const struct {
    const char* path;  // what the table answers with
    const wchar_t* type;
  } expected[] = {{"/index.html", L"text/html"},
                  {"/assets/page.js", L"text/javascript"},
                  {"/assets/style.css", L"text/css"},
                  {"/index.html", L"text/html"},
                  {"/index.html", L"text/html"}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& [uri, response] = served[i];
    SCOPED_TRACE(narrow(uri));
    ASSERT_TRUE(response.answered);
    EXPECT_EQ(response.status, 200);
    // A substring match, so further headers or a charset after the type do not fail it.
    EXPECT_NE(response.headers.find(std::wstring(L"Content-Type: ") + expected[i].type), std::wstring::npos);
    // No content policy: the page loads its web fonts from outside.
    EXPECT_EQ(response.headers.find(L"Content-Security-Policy"), std::wstring::npos);
    // The table is asked with the plain path, so a difference here points at how the host turned
    // the address into a path or passed on the bytes.
    EXPECT_EQ(response.body, serve(test_content_table(), expected[i].path)->bytes);
  }
  EXPECT_FALSE(served[5].second.answered);  // another origin is left to the network
  EXPECT_FALSE(served[6].second.answered);  // a look-alike host is not ours
}

// Each helper raises an event through the handler the host registered and returns what that
// handler put into the event's arguments, so the checks can run directly in the scenario.
TEST(WebView2Window, RefusesOtherOriginsNewWindowsPermissionsAndDownloads) {
  FakeWebView2 fake;
  const auto ran = run_host(fake, [&](WebViewHost& host) {
    EXPECT_FALSE(navigation_cancelled(fake, L"http://velmora.localhost/index.html"));
    EXPECT_FALSE(navigation_cancelled(fake, L"http://velmora.localhost/index.html#section"));
    // The last argument raises the event for a frame instead of the top page. A blank frame may
    // load, while the frame from another origin below is cancelled.
    EXPECT_FALSE(navigation_cancelled(fake, L"about:blank", true));
    EXPECT_TRUE(navigation_cancelled(fake, L"https://example.com/"));
    // Comparing just the start of the address with the app's origin would let this host through.
    EXPECT_TRUE(navigation_cancelled(fake, L"http://velmora.localhost.example.com/"));
    EXPECT_TRUE(navigation_cancelled(fake, L"file:///C:/windows/win.ini"));
    EXPECT_TRUE(navigation_cancelled(fake, L"https://example.com/frame", true));
    EXPECT_TRUE(new_window_handled(fake, L"https://example.com/"));
    // Even the app's own page gets no second window.
    EXPECT_TRUE(new_window_handled(fake, L"http://velmora.localhost/index.html"));
    for (auto kind : {COREWEBVIEW2_PERMISSION_KIND_CAMERA, COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION,
                      COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ, COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS}) {
      EXPECT_EQ(permission_state(fake, kind), COREWEBVIEW2_PERMISSION_STATE_DENY) << kind;
    }
    EXPECT_TRUE(download_cancelled(fake));
    // Three of the nine items survive, in the order they had; the rest would navigate, print, save
    // or open a window.
    EXPECT_EQ(context_menu_after(fake, {L"back", L"copy", L"reload", L"openLinkInNewWindow", L"paste", L"print",
                                        L"saveAs", L"selectAll", L"forward"}),
              (std::vector<std::wstring>{L"copy", L"paste", L"selectAll"}));
    host.close();
  });
  ASSERT_TRUE(ran) << ran.error();
  const std::map<std::string, BOOL> settings = {
      {"IsScriptEnabled", TRUE},           {"IsWebMessageEnabled", TRUE},
      {"AreDevToolsEnabled", FALSE},       {"IsStatusBarEnabled", FALSE},
      {"IsZoomControlEnabled", FALSE},     {"AreHostObjectsAllowed", FALSE},
      {"IsPinchZoomEnabled", FALSE},       {"AreBrowserAcceleratorKeysEnabled", FALSE},
      {"IsSwipeNavigationEnabled", FALSE}, {"AreDefaultScriptDialogsEnabled", FALSE}};
  for (const auto& [name, value] : settings) {
    // Tells a setting the host did not put from one put as FALSE, and stops before at() would
    // throw on a missing name.
    ASSERT_TRUE(fake.settings.contains(name)) << name;
    EXPECT_EQ(fake.settings.at(name), value) << name;
  }
}

// Calls 1 to 6 must leave no trace, calls 10 to 13 are answered one by one, and call 20 starts a
// burst from a worker thread whose answer closes the window. The checks then read the scripts the
// double recorded.
TEST(WebView2Bridge, AnswersWellFormedCallsAndDeliversEventsInOrderOnTheWindowThread) {
  FakeWebView2 fake;
  // run_host runs the window and its loop on the calling thread, so a script recorded with another
  // id would mean the worker reached the webview directly.
  const DWORD ui_thread = GetCurrentThreadId();
  std::vector<std::string> commands_seen;
  std::thread worker;
  CommandHandler commands = [&](const std::shared_ptr<AppHandle>& app, std::string_view name, const json& args,
                                AnswerFn answer) {
    commands_seen.emplace_back(name);
    // Returning true takes the call on, whether the answer comes now or later; returning false
    // leaves the host to answer with a failure, as call 12 expects.
    if (name == "echo") {
      answer({true, args.dump()});
      return true;
    }
    if (name == "burst") {  // events and then the answer, from another thread, as a flash run sends them
      // The handler returns while the thread still runs, so app and answer are captured by value.
      worker = std::thread([app, answer] {
        for (int n = 0; n < 50; ++n) {
          // The page listens to "tick" alone, so these interleaved events must be dropped without
          // disturbing the order of the ticks.
          app->emit("other", "{}");
          app->emit("tick", json{{"n", n}}.dump());
        }
        answer({true, "\"done\""});
      });
      return true;
    }
    return false;
  };
  HWND window = nullptr;
  fake.on_script = [&](const std::string& script) {
    // Posted, so the close is handled after the ExecuteScript call that led here has returned.
    if (script.find("__answer(20,") != std::string::npos) PostMessageW(window, WM_CLOSE, 0, 0);
  };
  const auto ran = run_host(
      fake,
      [&](WebViewHost& host) {
        window = static_cast<HWND>(host.native_window());
        const std::wstring own = L"http://velmora.localhost/index.html";
        const std::string key = key_of(fake.document_script);
        ASSERT_FALSE(key.empty());
        auto call = [&](int id, const char* name, json args) {
          return json{{"key", key}, {"id", id}, {"name", name}, {"args", std::move(args)}}.dump();
        };
        // Dropped unanswered: a wrong key, a wrong shape, not a string, another origin.
        post_message(fake, own, json{{"key", "guess"}, {"id", 1}, {"name", "echo"}, {"args", {}}}.dump());
        post_message(fake, own, json{{"key", key}, {"id", "2"}, {"name", "echo"}}.dump());
        post_message(fake, own, json{{"key", key}, {"id", 3}}.dump());
        post_message(fake, own, "[1, 2, 3]");
        post_message(fake, own, "{not json");
        post_message(fake, own, call(4, "echo", {{"x", 4}}), false);
        post_message(fake, L"https://example.com/", call(5, "echo", {{"x", 5}}));
        post_message(fake, L"https://example.com/", call(6, "plugin:event|listen", {{"event", "tick"}}));
        // Answered.
        post_message(fake, own, call(10, "echo", {{"x", 10}}));
        post_message(fake, own, call(11, "plugin:fs|write_file", {{"path", "C:\\x"}}));
        post_message(fake, own, call(12, "no_such_command", json::object()));
        // Must come before the burst, since events without a listener are not delivered.
        post_message(fake, own, call(13, "plugin:event|listen", {{"event", "tick"}}));
        post_message(fake, own, call(20, "burst", json::object()));
      },
      commands);
  // Joined before the first assertion can return, because destroying a joinable thread ends the
  // program. It is not joinable when the burst did not start.
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(ran) << ran.error();
  // Call 11 is missing here because the host refuses it before the command handler is asked.
  EXPECT_EQ(commands_seen, (std::vector<std::string>{"echo", "no_such_command", "burst"}));

  std::vector<std::string> answers_and_events;
  for (const auto& [script, thread] : fake.scripts) {
    EXPECT_EQ(thread, ui_thread) << script;
    answers_and_events.push_back(script);
  }
  const std::string ipc = "window.__VELMORA_IPC__.";
  std::vector<std::string> expected = {ipc + "__answer(10,true,{\"x\":10});"};
  // Four single answers and at least one burst script; the indexes below rely on it.
  ASSERT_GE(answers_and_events.size(), 5u);
  EXPECT_EQ(answers_and_events[0], expected[0]);
  EXPECT_TRUE(answers_and_events[1].starts_with(ipc + "__answer(11,false,\"plugin:fs|write_file is not allowed"))
      << answers_and_events[1];
  EXPECT_TRUE(answers_and_events[2].starts_with(ipc + "__answer(12,false,")) << answers_and_events[2];
  EXPECT_EQ(answers_and_events[3], ipc + "__answer(13,true,1);");
  // The burst comes in as few scripts as the window thread gets to, the answer ending the last.
  json ticks = json::array();
  std::vector<std::string> answers;
  // How the burst is split depends on timing: ticks 0 to 29 in one script and 30 to 49 with the
  // answer in the next must give the same joined list as one script.
  for (std::size_t i = 4; i < answers_and_events.size(); ++i) {
    const Delivery d = delivered(answers_and_events[i]);
    for (const json& pair : d.events) ticks.push_back(pair);
    if (!d.answer.empty()) answers.push_back(d.answer);
  }
  json expected_ticks = json::array();
  // The emitted payload text reaches the page as an object, so the first pair is ["tick",{"n":0}].
  for (int n = 0; n < 50; ++n) expected_ticks.push_back(json::array({"tick", {{"n", n}}}));
  EXPECT_EQ(ticks, expected_ticks);  // nothing for the dropped ones, nor "other"
  EXPECT_EQ(answers, std::vector<std::string>{ipc + "__answer(20,true,\"done\");"});
  EXPECT_TRUE(answers_and_events.back().ends_with(ipc + "__answer(20,true,\"done\");"));
}

// The box blocks run_host on this thread until it is dismissed, so a second thread has to read it
// and press OK. If no box appears within 20 seconds the reader gives up and the join still
// returns.
TEST(WebView2Runtime, MissingRuntimeShowsAPlainBoxAndFails) {
  FakeWebView2 fake;
  fake.version_result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);  // what the loader answers under Wine
  std::optional<BoxSeen> seen;
  std::thread reader([&] {
    seen = wait_for_box(GetCurrentProcessId(), std::chrono::seconds(20));
    if (seen) press_ok(seen->box);
  });
  bool scenario_ran = false;
  const auto ran = run_host(fake, [&](WebViewHost& host) {
    scenario_ran = true;
    host.close();
  });
  // The reader writes seen, so it must have ended before seen is looked at.
  reader.join();
  ASSERT_FALSE(ran);
  // Win32 error 2, file not found, wrapped as an HRESULT is 0x80070002.
  EXPECT_NE(ran.error().find("no WebView2 runtime is installed: 0x80070002"), std::string::npos) << ran.error();
  EXPECT_FALSE(scenario_ran);
  // -1 means the call is not in the log: the host stops at the failed version query and does not
  // try to create an environment.
  EXPECT_EQ(position(fake.calls, "CreateCoreWebView2EnvironmentWithOptions"), -1);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, L"Velmora Updater");
  EXPECT_NE(std::ranges::find(seen->texts, missing_runtime_text()), seen->texts.end());
}

}  // namespace
}  // namespace velmora::testing
