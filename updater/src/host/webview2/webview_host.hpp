#pragma once
// The Win32 window that hosts the WebView2 runtime. Internal to the host; tests reach it to
// check the window and drive the webview through a double of the runtime.

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "WebView2.h"
#include "host/host_base.hpp"
#include "host/webview2/com.hpp"
#include "host/webview2/file_drop.hpp"
#include "host/webview2/runtime.hpp"
#include "host/webview2/ui_queue.hpp"

namespace velmora::host::win {

// The app's own origin: the content table answers every request under it.
inline constexpr std::wstring_view app_origin = L"http://velmora.localhost";

// Whether the address is on the app's own origin.
inline bool is_own_address(std::wstring_view uri) { return host::is_own_address(narrow(uri), narrow(app_origin)); }

class WebViewHost final : public HostBase {
 public:
  WebViewHost(const AppContext& context, HostParts& parts, WebView2Runtime runtime,
              std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>());
  ~WebViewHost() override;
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Runs the message loop until the window is gone; fails when the webview could not be made.
  std::expected<void, std::string> run_loop();

  void* native_window() override { return window_; }
  void* native_webview() override { return webview_.get(); }  // ICoreWebView2*
  void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) override;
  void close() override;

  // Another part of the host waits for a window message: `handler` answers whether it took it.
  // Handlers go with the window. Window thread only.
  using MessageHandler = std::function<bool(WPARAM, LPARAM)>;
  int add_message_handler(UINT message, MessageHandler handler);
  void remove_message_handler(int id);

  ICoreWebView2Controller* controller() const { return controller_.get(); }
  IDropTarget* file_drop_target() const { return drop_target_.get(); }
  UiQueue& ui_queue() { return *queue_; }

 private:
  std::expected<void, std::string> open_window() override;
  void run_script(const std::string& script) override;
  void ask_to_close(const CloseGuard& guard, std::function<void(bool close)> done) override;
  void destroy_window() override;

  static LRESULT CALLBACK window_proc(HWND, UINT, WPARAM, LPARAM);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  bool handled_elsewhere(UINT message, WPARAM wparam, LPARAM lparam);
  void create_window();
  void fit_to_client();
  void fail(std::string description);
  void on_destroyed();
  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);

  // webview_setup.cpp
  void configure_settings();
  void add_scripts();
  void add_content_server();
  void add_bridge();
  void add_lockdown();
  void add_load_events();

  WebView2Runtime runtime_;
  std::shared_ptr<UiQueue> queue_;
  std::string failure_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> webview_;
  Com<IDropTarget> drop_target_;
  std::map<int, std::pair<UINT, MessageHandler>> message_handlers_;
  int next_handler_ = 1;
};

}  // namespace velmora::host::win
