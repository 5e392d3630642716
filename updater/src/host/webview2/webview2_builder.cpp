// The host builder on WebView2: run() checks the runtime, opens the window and runs the message
// loop until the window is closed.
#include "host/webview2/webview2_builder.hpp"

#include <ole2.h>

#include "host/webview2/webview_host.hpp"

namespace velmora::host::win {
namespace {

// For a loader DLL that failed to load or lacks its entry points; a missing runtime has its own
// text, because the user's remedy differs.
std::wstring broken_install_text() {
  return L"Velmora Updater cannot start: its file WebView2Loader.dll is missing or damaged. Reinstall "
         L"Velmora Updater.";
}

class WebView2HostBuilder final : public BuilderBase {
 public:
  explicit WebView2HostBuilder(RuntimeLoader load) : load_(std::move(load)) {}

  // Blocks until the window is closed. The order matters: OLE first, then DPI awareness, then the
  // runtime check, and the window only once a runtime is known to exist.
  std::expected<void, std::string> run(const AppContext& context) override {
    // The webview, the file dialog and drag-and-drop all need a single-threaded apartment.
    if (const HRESULT hr = OleInitialize(nullptr); FAILED(hr)) {
      return std::unexpected("cannot initialise OLE: " + hresult_text(hr));
    }
    // Has to come before the process creates any window, the error box below included.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    auto runtime = load_();
    std::wstring version;
    // When loading failed there is no runtime to ask; E_FAIL merely gives `hr` a value, and the
    // message then comes from runtime.error().
    const HRESULT hr = runtime ? runtime->available_version(version) : E_FAIL;
    if (!runtime || FAILED(hr) || version.empty()) {
      const std::string why = !runtime ? runtime.error() : "no WebView2 runtime is installed: " + hresult_text(hr);
      const std::wstring text = runtime ? missing_runtime_text() : broken_install_text();
      // No window exists yet, so the box has no parent. The user reads `text`, while the caller
      // gets the technical reason in `why`.
      MessageBoxW(nullptr, text.c_str(), wide(context.window.title).c_str(), MB_OK | MB_ICONERROR);
      return std::unexpected(why);
    }
    WebViewHost host(context, parts_, std::move(*runtime));
    if (auto opened = host.open(); !opened) return opened;
    return host.run_loop();
  }

 private:
  RuntimeLoader load_;
};

}  // namespace

std::wstring missing_runtime_text() {
  return L"Velmora Updater needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
         L"computer.\n\n"
         L"Download the Evergreen WebView2 Runtime from Microsoft "
         L"(https://developer.microsoft.com/microsoft-edge/webview2/), install it, and start Velmora "
         L"Updater again.";
}

// The loader is a parameter so that run() can be given a different runtime; it is called in run(),
// not here.
std::unique_ptr<HostBuilder> make_webview2_host_builder(RuntimeLoader load) {
  return std::make_unique<WebView2HostBuilder>(std::move(load));
}

}  // namespace velmora::host::win

namespace velmora::host {

// Passes the function itself, so building the host loads no DLL.
std::unique_ptr<HostBuilder> make_host_builder() { return win::make_webview2_host_builder(win::load_webview2_runtime); }

}  // namespace velmora::host
