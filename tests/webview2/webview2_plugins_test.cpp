// The Windows plug-ins in the host: file drops reported to the page, and message boxes that
// answer when closed while the window's queue keeps delivering to the page.
#include <windows.h>
// after windows.h
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "host_runner.hpp"
#include "window_text.hpp"

namespace velmora::testing {
using namespace velmora::host;
using namespace velmora::host::win;
namespace {

using json = nlohmann::json;

// A drag's data as Explorer offers it: the files as CF_HDROP, or only text.
class DraggedFiles final : public Unknown<IDataObject> {
 public:
  // An empty list stands for the text drag: GetData and QueryGetData then both answer
  // DV_E_FORMATETC.
  explicit DraggedFiles(std::vector<std::wstring> paths) : Unknown(IID_IDataObject), paths_(std::move(paths)) {}
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (format->cfFormat != CF_HDROP || paths_.empty()) return DV_E_FORMATETC;
    std::wstring list;
    // Each path keeps its own ending null, and one more null closes the list, as the CF_HDROP
    // layout requires. The test's two files take 19+1 and 12+1 characters plus the last null: 34
    // wide characters, 68 bytes.
    for (const auto& path : paths_) list += path + L'\0';
    list += L'\0';
    // GHND gives movable memory, hence the GlobalLock before writing, and zeroes it, so the
    // DROPFILES fields not set below are 0.
    HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + list.size() * sizeof(wchar_t));
    auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
    // pFiles is a byte offset from the start of the structure, so the list begins right behind the
    // header. fWide marks it as UTF-16; without it a reader would take the bytes as ANSI text.
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    std::memcpy(reinterpret_cast<char*>(drop) + sizeof(DROPFILES), list.data(), list.size() * sizeof(wchar_t));
    GlobalUnlock(memory);
    *medium = STGMEDIUM{TYMED_HGLOBAL, {}, nullptr};
    // With a null pUnkForRelease the memory belongs to the caller, who frees it through
    // ReleaseStgMedium. Every GetData call therefore allocates a fresh block.
    medium->hGlobal = memory;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    return format->cfFormat == CF_HDROP && !paths_.empty() ? S_OK : DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

 private:
  std::vector<std::wstring> paths_;
};

TEST(WebView2Plugins, FileDropsReachThePageAndOtherDragsDoNot) {
  FakeWebView2 fake;
  HWND window = nullptr;
  fake.on_script = [&](const std::string& script) {
    // The drop is the last event the test expects, so its delivery closes the window. Closing
    // earlier could cut off events still on their way.
    if (script.find("\"type\":\"drop\"") != std::string::npos) PostMessageW(window, WM_CLOSE, 0, 0);
  };
  // 99 is neither DROPEFFECT_NONE (0) nor DROPEFFECT_COPY (1), so the checks below pass only if
  // DragEnter wrote its answer.
  DWORD text_effect = 99, files_effect = 99;
  bool registered = false;
  const auto ran = run_host(fake, [&](WebViewHost& host) {
    window = static_cast<HWND>(host.native_window());
    // RegisterDragDrop leaves this property on a window, so finding it shows that the window is
    // registered as a drop target.
    registered = GetPropW(window, L"OleDropTargetInterface") != nullptr;
    const std::string key = key_of(fake.document_script);
    post_message(
        fake, L"http://velmora.localhost/",
        json{{"key", key}, {"id", 1}, {"name", "plugin:event|listen"}, {"args", {{"event", "velmora://drag-drop"}}}}
            .dump());
    // Delivered once the listen call has been handled, as a real drag comes later than that.
    later([&, target = Com<IDropTarget>::share(host.file_drop_target())] {
      // This runs after the host callback has returned: the lambda holds the target itself, and
      // what it uses by reference are variables of the test body.
      Com<IDataObject> text(new DraggedFiles({}));
      target->DragEnter(text.get(), MK_LBUTTON, POINTL{10, 10}, &text_effect);
      target->DragLeave();
      Com<IDataObject> files(new DraggedFiles({L"C:\\fw\\board one.zip", L"C:\\fw\\b\u00e9.zip"}));
      target->DragEnter(files.get(), MK_LBUTTON, POINTL{10, 10}, &files_effect);
      DWORD effect = 0;
      target->DragOver(MK_LBUTTON, POINTL{20, 20}, &effect);
      target->DragLeave();
      // The leave above ended the first drag, so the drop needs a new enter. The page should see
      // that second enter with its paths again.
      target->DragEnter(files.get(), MK_LBUTTON, POINTL{10, 10}, &effect);
      target->Drop(files.get(), 0, POINTL{20, 20}, &effect);
    });
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(registered);
  EXPECT_EQ(text_effect, static_cast<DWORD>(DROPEFFECT_NONE));
  EXPECT_EQ(files_effect, static_cast<DWORD>(DROPEFFECT_COPY));
  std::vector<json> events;
  for (const auto& executed : fake.scripts) {
    // Each delivered event is a pair of name and payload; other events are passed over by name.
    for (const json& pair : delivered(executed.script).events) {
      if (pair[0] == "velmora://drag-drop") events.push_back(pair[1]);
    }
  }
  // The same paths as the page gets them, in UTF-8: the single wide character U+00E9 becomes the
  // two bytes C3 A9.
  const json paths = json::array({"C:\\fw\\board one.zip", "C:\\fw\\b\xc3\xa9.zip"});
  // Comparing the whole list checks order and count too: an event from the text drag would show up
  // as an extra entry at the front.
  EXPECT_EQ(events, (std::vector<json>{{{"type", "enter"}, {"paths", paths}},
                                       {{"type", "over"}},
                                       {{"type", "leave"}},
                                       {{"type", "enter"}, {"paths", paths}},
                                       {{"type", "drop"}, {"paths", paths}}}));
}

TEST(WebView2Plugins, MessageBoxesAnswerWhenClosedWhileEventsStillReachThePage) {
  FakeWebView2 fake;
  HWND window = nullptr;
  // Set by the script callback and polled by the reader thread, hence atomic.
  std::atomic<bool> tick_delivered = false;
  std::optional<BoxSeen> seen;
  bool tick_while_open = false;
  std::thread reader;
  fake.on_script = [&](const std::string& script) {
    if (script.find("[\"tick\",") != std::string::npos) tick_delivered = true;
    // Call 2 is the confirm box, so the window closes once the page has its answer.
    if (script.find("__answer(2,") != std::string::npos) PostMessageW(window, WM_CLOSE, 0, 0);
  };
  const auto ran = run_host(fake, [&](WebViewHost& host) {
    window = static_cast<HWND>(host.native_window());
    // The box is watched from a second thread, started before the call that opens it, because the
    // box holds up its caller until someone answers.
    reader = std::thread([&] {
      seen = wait_for_box(GetCurrentProcessId(), std::chrono::seconds(20));
      if (!seen) return;
      // A flash run's event while the box is open still reaches the page.
      host.emit("tick", "1");
      // Waits at most 200 x 25 ms = 5 s, so a tick that is held back fails the test instead of
      // hanging it.
      for (int i = 0; i < 200 && !tick_delivered; ++i) Sleep(25);
      // Recorded before OK is pressed; a tick delivered only after the box closed must not count.
      tick_while_open = tick_delivered;
      press_ok(seen->box);
    });
    const std::string key = key_of(fake.document_script);
    auto call = [&](int id, const char* name, json args) {
      return json{{"key", key}, {"id", id}, {"name", name}, {"args", std::move(args)}}.dump();
    };
    // Listening comes first, so that the page is subscribed by the time the reader emits the tick.
    post_message(fake, L"http://velmora.localhost/", call(1, "plugin:event|listen", {{"event", "tick"}}));
    post_message(fake, L"http://velmora.localhost/",
                 call(2, "plugin:dialog|confirm",
                      {{"title", "Factory restore"}, {"message", "Erase the whole flash?"}, {"kind", "warning"}}));
  });
  // Joined before any ASSERT can return: destroying a joinable thread ends the whole process. The
  // join also makes the reader's plain variables readable here. The thread was not started if the
  // run failed before the callback.
  if (reader.joinable()) reader.join();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, L"Factory restore");
  EXPECT_NE(std::ranges::find(seen->texts, L"Erase the whole flash?"), seen->texts.end());
  EXPECT_TRUE(tick_while_open);
  ASSERT_FALSE(fake.scripts.empty());
  EXPECT_EQ(fake.scripts.back().script, "window.__VELMORA_IPC__.__answer(2,true,true);");  // OK pressed
}

// Copying the log puts it on the system's clipboard as text with Windows line ends, which other
// programs read back exactly.
TEST(WebView2Desktop, CopiedTextIsOnTheClipboardForOtherPrograms) {
  FakeWebView2 fake;
  // Starts as an error, so a run that never reaches the copy fails with "not run".
  std::expected<void, std::string> copied = std::unexpected(std::string("not run"));
  std::wstring read_back;
  const auto ran = run_host(fake, [&](WebViewHost& host) {
    const DesktopServices services = system_desktop_services();
    // Mixed line ends on purpose: the lone \n must become \r\n, while the existing \r\n must not
    // turn into \r\r\n.
    copied = services.copy_text(host, "Velmora Updater 0.1.0\nport COM7\r\nb\xc3\xa9 done");
    if (OpenClipboard(nullptr)) {
      if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        // The text is copied out while locked. The handle stays the clipboard's property, so it is
        // unlocked but not freed.
        read_back = static_cast<const wchar_t*>(GlobalLock(data));
        GlobalUnlock(data);
      }
      CloseClipboard();
    }
    // Posted, not sent, so the close is handled from the queue after this callback.
    PostMessageW(static_cast<HWND>(host.native_window()), WM_CLOSE, 0, 0);
  });
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(read_back, L"Velmora Updater 0.1.0\r\nport COM7\r\nb\u00e9 done");
}

}  // namespace
}  // namespace velmora::testing
