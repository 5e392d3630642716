#pragma once
// The Win32 window that hosts the WebView2 runtime. Internal to the host; tests reach it to
// check the window and drive the webview through a double of the runtime.

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "WebView2.h"
#include "host/host.hpp"
#include "host/page_bridge.hpp"
#include "host/webview2/com.hpp"
#include "host/webview2/file_drop.hpp"
#include "host/webview2/runtime.hpp"
#include "host/webview2/ui_queue.hpp"

namespace velmora::host::win {

// The app's own origin: the content table answers every request under it.
inline constexpr std::wstring_view app_origin = L"http://velmora.localhost";

// Whether the address is on the app's own origin.
bool is_own_address(std::wstring_view uri);

class WebViewHost final : public HostWindow {
 public:
  WebViewHost(const AppContext& context, std::vector<std::unique_ptr<Plugin>>& plugins, CommandHandler& commands,
              WebView2Runtime runtime);
  ~WebViewHost() override;
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Creates the window and starts creating the webview, which loads the page once it exists.
  std::expected<void, std::string> open(std::function<void(HostWindow&)> on_loaded);
  // Runs the message loop until the window is gone; fails when the webview could not be made.
  std::expected<void, std::string> run_loop();

  void* native_window() override { return window_; }
  void* native_webview() override { return webview_.get(); }  // ICoreWebView2*
  void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) override;
  void emit(std::string_view event, std::string payload_json) override;
  void close() override;

  ICoreWebView2Controller* controller() const { return controller_.get(); }
  IDropTarget* file_drop_target() const { return drop_target_.get(); }
  UiQueue& ui_queue() { return *queue_; }

 private:
  static LRESULT CALLBACK window_proc(HWND, UINT, WPARAM, LPARAM);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void create_window();
  void fit_to_client();
  void fail(std::string description);
  HRESULT on_environment(HRESULT result, ICoreWebView2Environment* environment);
  HRESULT on_controller(HRESULT result, ICoreWebView2Controller* controller);

  // webview_setup.cpp
  void configure_settings();
  void add_scripts();
  void add_content_server();
  void add_bridge();
  void add_lockdown();
  void add_load_events();
  void run_script(const std::string& script);

  const AppContext& context_;
  std::vector<std::unique_ptr<Plugin>>& plugins_;
  WebView2Runtime runtime_;
  std::shared_ptr<UiQueue> queue_;
  PageBridge bridge_;
  std::function<void(HostWindow&)> on_loaded_;
  std::string failure_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> webview_;
  Com<IDropTarget> drop_target_;
};

}  // namespace velmora::host::win
