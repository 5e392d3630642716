// The Windows window's own parts of the shared host under Wine: the question before closing
// during work, the port watch on the system's device notices, and notifications in the
// notification area.
#include <windows.h>
// after windows.h
#include <commctrl.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/webview2/notification.hpp"
#include "host_runner.hpp"
#include "serial/serial_ports.hpp"
#include "support/test_devices.hpp"
#include "window_text.hpp"

namespace velmora::testing {
using namespace velmora::host;
using namespace velmora::host::win;
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const wchar_t* own_page = L"http://velmora.localhost/index.html";

CloseGuard busy_guard(const bool& busy, std::vector<std::string>& log) {
  return {[&busy] { return busy; },
          "A flash is in progress. Closing now leaves the board unusable until it is flashed again.", "Keep flashing",
          "Close anyway", [&log] { log.push_back("stopped"); }};
}

TEST(WebView2Close, DuringWorkTheUserIsAskedFirstAndOnlyCloseAnywayCloses) {
  FakeWebView2 fake;
  const bool busy = true;
  std::vector<std::string> log;
  std::optional<BoxSeen> first, second;
  std::wstring default_button;
  bool open_after_keeping = false;
  std::thread user;
  const auto ran = run_host(
      fake,
      [&](WebViewHost& host) {
        auto* window = static_cast<HWND>(host.native_window());
        user = std::thread([&, window] {
          first = wait_for_box(GetCurrentProcessId(), 20s);
          if (!first) return;  // closed without asking: the checks below say so
          default_button = default_button_text(first->box);
          EXPECT_TRUE(press(first->box, L"Keep flashing"));
          EXPECT_TRUE(wait_gone(first->box, 20s));
          open_after_keeping = IsWindowVisible(window) != FALSE;
          PostMessageW(window, WM_CLOSE, 0, 0);
          second = wait_for_box(GetCurrentProcessId(), 20s);
          if (second) {
            EXPECT_TRUE(press(second->box, L"Close anyway"));
          }
        });
        PostMessageW(window, WM_CLOSE, 0, 0);  // as the close button does
      },
      {}, [&](HostBuilder& builder) { builder.set_close_guard(busy_guard(busy, log)); });
  user.join();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(first) << "closed without asking";
  EXPECT_EQ(first->title, L"Velmora Updater");
  for (const wchar_t* text :
       {L"A flash is in progress. Closing now leaves the board unusable until it is flashed again.", L"Close anyway",
        L"Keep flashing"}) {
    EXPECT_NE(std::ranges::find(first->texts, text), first->texts.end()) << narrow(text);
  }
  EXPECT_EQ(default_button, L"Keep flashing");
  EXPECT_TRUE(open_after_keeping);
  EXPECT_TRUE(second);
  EXPECT_EQ(log, std::vector<std::string>{"stopped"});
  EXPECT_TRUE(fake.closed);
}

TEST(WebView2Close, WithNothingUnderWayTheWindowClosesAtOnce) {
  FakeWebView2 fake;
  const bool busy = false;
  std::vector<std::string> log;
  const auto ran = run_host(
      fake, [](WebViewHost& host) { PostMessageW(static_cast<HWND>(host.native_window()), WM_CLOSE, 0, 0); }, {},
      [&](HostBuilder& builder) { builder.set_close_guard(busy_guard(busy, log)); });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(fake.closed);
}

// Waits until `condition` holds, at most 20 s.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition() && std::chrono::steady_clock::now() < deadline) Sleep(20);
  return condition();
}

bool lists(const std::string& port) {
  const auto ports = list_serial_ports();
  return ports && std::ranges::any_of(*ports, [&](const auto& p) { return p.name == port; });
}

// Tells the window that a port came or went, with the record the system's port installer sends
// (WM_DEVICECHANGE with DBT_DEVTYP_PORT). Sent from this process: Wine does not carry the
// record of a broadcast from another process.
void announce(HWND window, WPARAM event, const std::wstring& port) {
  std::vector<BYTE> bytes(sizeof(DEV_BROADCAST_PORT_W) + port.size() * sizeof(wchar_t));
  auto* record = reinterpret_cast<DEV_BROADCAST_PORT_W*>(bytes.data());
  if (record == nullptr) return;
  record->dbcp_size = static_cast<DWORD>(bytes.size());
  record->dbcp_devicetype = DBT_DEVTYP_PORT;
  std::copy(port.begin(), port.end(), record->dbcp_name);
  record->dbcp_name[port.size()] = L'\0';
  SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record));
}

// A port registered with the system and announced as its installer does, then removed and
// announced again: the page hears of each once, and each time the listing already agrees.
TEST(WebView2PortWatch, APortComingAndGoingReachesThePageOnceEach) {
  FakeWebView2 fake;
  std::atomic<bool> listening = false;
  std::atomic<int> changes = 0;
  fake.on_script = [&](const std::string& script) {
    if (script.find("__answer(1,true") != std::string::npos) listening = true;
    for (const json& pair : delivered(script).events)
      if (pair[0] == "serial:changed") ++changes;
  };
  bool listed_on_arrival = false, gone_on_removal = false;
  std::thread user;
  const auto ran = run_host(
      fake,
      [&](WebViewHost& host) {
        post_message(fake, own_page, listen_call(fake, 1, "serial:changed"));
        user = std::thread([&, window = static_cast<HWND>(host.native_window())] {
          if (eventually([&] { return listening.load(); })) {
            EXPECT_EQ(velmora::testing::register_test_port({L"add", L"COM7"}), 0u);
            announce(window, DBT_DEVICEARRIVAL, L"COM7");
            if (eventually([&] { return changes >= 1; })) listed_on_arrival = lists("COM7");
            EXPECT_EQ(velmora::testing::register_test_port({L"remove", L"COM7"}), 0u);
            announce(window, DBT_DEVICEREMOVECOMPLETE, L"COM7");
            if (eventually([&] { return changes >= 2; })) gone_on_removal = !lists("COM7");
          }
          PostMessageW(window, WM_CLOSE, 0, 0);
        });
      },
      {}, [](HostBuilder& builder) { builder.add_plugin(make_port_watch_plugin()); });
  user.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(listening);
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(listed_on_arrival);
  EXPECT_TRUE(gone_on_removal);
}

// The notification area as the host calls it.
struct ShellCall {
  DWORD message;
  UINT flags;
  std::wstring title, text;
  DWORD info;
  bool operator==(const ShellCall&) const = default;
};

// A notification while another window is in front: a balloon of the window's icon, gone when
// the balloon times out, and again, gone with the window. Nothing while the window is in front.
TEST(WebView2Notify, ABalloonWhileTheWindowIsBehindGoneWithItsBalloonAndNothingInFront) {
  FakeWebView2 fake;
  std::vector<ShellCall> calls;
  NotifyShell shell = [&](DWORD message, NOTIFYICONDATAW* data) {
    calls.push_back({message, message == NIM_SETVERSION ? data->uVersion : data->uFlags, data->szInfoTitle,
                     data->szInfo, data->dwInfoFlags});
    return TRUE;
  };
  std::vector<std::string> answers;
  HWND window = nullptr, other = nullptr;
  const auto notify = [&](int id) {
    post_message(fake, own_page,
                 json{{"key", key_of(fake.document_script)},
                      {"id", id},
                      {"name", "plugin:desktop|notify"},
                      {"args", {{"title", "Velmora Updater"}, {"body", "Flash complete."}}}}
                     .dump());
  };
  fake.on_script = [&](const std::string& script) {
    const auto at = script.find("__answer(");
    if (at == std::string::npos) return;
    answers.push_back(script.substr(at));
    if (script.find("__answer(2,") != std::string::npos) {  // answered in front: another window comes forward
      other = CreateWindowExW(0, L"STATIC", L"Another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      SetForegroundWindow(other);
      later([&] { notify(3); });
    } else if (script.find("__answer(3,") != std::string::npos) {
      PostMessageW(window, notify_icon_message, 0, MAKELPARAM(NIN_BALLOONTIMEOUT, 1));
      later([&] { notify(4); });
    } else if (script.find("__answer(4,") != std::string::npos) {
      PostMessageW(window, WM_CLOSE, 0, 0);
    }
  };
  const auto ran = run_host(
      fake,
      [&](WebViewHost& host) {
        window = static_cast<HWND>(host.native_window());
        SetForegroundWindow(window);
        notify(2);
      },
      {}, [&](HostBuilder& builder) { builder.add_plugin(make_desktop_plugin(desktop_services(shell))); });
  if (other) DestroyWindow(other);
  ASSERT_TRUE(ran) << ran.error();
  const std::string ipc = "__answer(";
  EXPECT_EQ(answers, (std::vector<std::string>{ipc + "2,true,false);", ipc + "3,true,true);", ipc + "4,true,true);"}));
  const UINT shown = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
  const ShellCall add{NIM_ADD, shown, L"Velmora Updater", L"Flash complete.", NIIF_INFO};
  const ShellCall version{NIM_SETVERSION, NOTIFYICON_VERSION_4, L"Velmora Updater", L"Flash complete.", NIIF_INFO};
  const ShellCall remove{NIM_DELETE, 0, L"", L"", 0};
  EXPECT_EQ(calls, (std::vector<ShellCall>{add, version, remove, add, version, remove}));
}

}  // namespace
}  // namespace velmora::testing
