// The window, its message loop and the creation of the webview inside it.
#include "host/webview2/webview_host.hpp"

#include <nlohmann/json.hpp>

#include "host/webview2/dialogs.hpp"

namespace velmora::host::win {
namespace {

constexpr const wchar_t* window_class = L"VelmoraUpdaterWindow";

// Any span that is not exactly 1024 bytes long, an empty one included, gives null, and
// create_window() then leaves the window's icon unset. The caller owns the returned icon and must
// destroy it.
HICON make_icon(std::span<const std::uint8_t> rgba) {
  if (rgba.size() != 16 * 16 * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = 16;
  header.bV5Height = -16;  // top-down, as the bytes are stored
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < 16 * 16; ++i) {  // RGBA -> BGRA
    // The masks above put blue in the lowest byte of each pixel, so red and blue trade places: the
    // bytes 10 20 30 FF are stored as 30 20 10 FF.
    out[i * 4 + 0] = rgba[i * 4 + 2];
    out[i * 4 + 1] = rgba[i * 4 + 1];
    out[i * 4 + 2] = rgba[i * 4 + 0];
    out[i * 4 + 3] = rgba[i * 4 + 3];
  }
  HBITMAP mask = CreateBitmap(16, 16, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so these are released whether or not the icon was
  // made.
  DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

}  // namespace

// The base and queue_ share one queue. Bases are initialised before members, so the base gets the
// pointer before the move empties the parameter.
WebViewHost::WebViewHost(const AppContext& context, HostParts& parts, WebView2Runtime runtime,
                         std::shared_ptr<UiQueue> queue)
    : HostBase(context, parts, narrow(app_origin), queue), runtime_(std::move(runtime)), queue_(std::move(queue)) {}

// Also covers a host destroyed while its window still exists. After on_destroyed() the controller
// and the window are already null; window_gone() and detach() then run a second time and only the
// icon is left to release.
WebViewHost::~WebViewHost() {
  window_gone();
  queue_->detach();
  if (controller_) controller_->Close();
  if (window_) {
    // With the pointer cleared first, the messages sent by DestroyWindow go to the default
    // procedure, so on_destroyed() does not run on an object that is being destroyed.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (icon_) DestroyIcon(icon_);
}

// Only starts the chain: on_environment() receives the environment and asks for the controller,
// and on_controller() sets up the webview. An error returned here is an immediate one; those two
// report theirs through fail().
std::expected<void, std::string> WebViewHost::open_window() {
  create_window();
  if (!window_) return std::unexpected("cannot create the window: " + hresult_text(HRESULT_FROM_WIN32(GetLastError())));
  Com<ICoreWebView2EnvironmentOptions> options(make_environment_options());
  auto done = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [this](HRESULT result, ICoreWebView2Environment* environment) { return on_environment(result, environment); });
  if (const HRESULT hr = runtime_.create_environment(options.get(), done.get()); FAILED(hr)) {
    return std::unexpected("cannot create the WebView2 environment: " + hresult_text(hr));
  }
  return {};
}

void WebViewHost::create_window() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = window_proc;
  cls.hInstance = instance;
  cls.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  cls.lpszClassName = window_class;
  RegisterClassExW(&cls);  // fails harmlessly when a previous window registered it

  // Sizes are logical pixels: scaled to the system's DPI, for the client area.
  const WindowSettings& settings = context().window;
  // The same style goes into the frame calculation below, so the client area comes out right with
  // either kind of border.
  const DWORD style = WS_OVERLAPPEDWINDOW & ~(settings.resizable ? 0 : (WS_THICKFRAME | WS_MAXIMIZEBOX));
  const UINT dpi = GetDpiForSystem();
  // 96 DPI is a scale of 100%: a width of 800 at 144 DPI becomes 1200 pixels.
  // AdjustWindowRectExForDpi then adds the borders and the title bar around that.
  RECT frame{0, 0, MulDiv(settings.width, static_cast<int>(dpi), 96), MulDiv(settings.height, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
  const std::wstring title = wide(settings.title);
  window_ = CreateWindowExW(0, window_class, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                            frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, this);
  if (!window_) return;
  queue_->attach(window_);
  // WM_SETICON does not hand over ownership, so icon_ has to live as long as the window and is
  // destroyed after it.
  if ((icon_ = make_icon(context().icon_rgba))) {
    SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  }
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);
}

LRESULT CALLBACK WebViewHost::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The creation parameter is the `this` given to CreateWindowExW. Storing it and window_ here,
  // before that call returns, lets handle() work for the messages sent during creation, such as
  // WM_CREATE.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    static_cast<WebViewHost*>(create->lpCreateParams)->window_ = window;
  }
  // Messages that come before WM_NCCREATE, or after the pointer was cleared, find no host and get
  // the default handling.
  auto* self = reinterpret_cast<WebViewHost*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  return self ? self->handle(message, wparam, lparam) : DefWindowProcW(window, message, wparam, lparam);
}

LRESULT WebViewHost::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  // Registered handlers come before the cases below, and one that takes a message ends its
  // handling. None may claim WM_DESTROY, or on_destroyed() and its quit message would be skipped.
  if (handled_elsewhere(message, wparam, lparam)) return 0;
  switch (message) {
    case ui_work_message:
      queue_->drain();
      return 0;
    case WM_TIMER:
      if (!queue_->fire(wparam)) return DefWindowProcW(window_, message, wparam, lparam);
      return 0;
    case WM_SIZE:
      fit_to_client();
      return 0;
    case WM_DPICHANGED: {
      // The suggested rectangle is already scaled for the new DPI. The resize leads to WM_SIZE,
      // which refits the webview.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      close_requested();  // may ask first
      return 0;
    case WM_DESTROY:
      on_destroyed();
      return 0;
    default:
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

// Copied first: a handler may add or remove handlers.
bool WebViewHost::handled_elsewhere(UINT message, WPARAM wparam, LPARAM lparam) {
  // A handler removed by an earlier one in the same round is still called once, from this copy.
  std::vector<MessageHandler> handlers;
  for (const auto& [id, entry] : message_handlers_)
    if (entry.first == message) handlers.push_back(entry.second);
  bool handled = false;
  // The call stands left of the "or", so each handler runs even after another has taken the
  // message; the other way round, the first true would silence the rest.
  for (const auto& handler : handlers) handled = handler(wparam, lparam) || handled;
  return handled;
}

// Ids count up from 1 and are not reused, so removing a stale id erases nothing.
int WebViewHost::add_message_handler(UINT message, MessageHandler handler) {
  const int id = next_handler_++;
  message_handlers_.emplace(id, std::pair{message, std::move(handler)});
  return id;
}

void WebViewHost::remove_message_handler(int id) { message_handlers_.erase(id); }

// Nothing may reach the page or this object once the window is gone.
void WebViewHost::on_destroyed() {
  window_gone();
  message_handlers_.clear();
  queue_->detach();
  // The handle is still valid during WM_DESTROY, so the drop registration is taken back here.
  if (drop_target_) revoke_file_drop(window_);
  if (controller_) controller_->Close();
  controller_ = {};
  webview_ = {};
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  // on_environment() and on_controller() test window_, so an answer that arrives after this point
  // is dropped.
  window_ = nullptr;
  PostQuitMessage(0);
}

void WebViewHost::destroy_window() {
  if (window_) DestroyWindow(window_);
}

// The dialog's answer is a plain return value, so done runs before this method returns.
void WebViewHost::ask_to_close(const CloseGuard& guard, std::function<void(bool close)> done) {
  done(ask_close_anyway(window_, guard));
}

// Size messages can come before the controller exists and are ignored; on_controller() calls this
// once to catch up.
void WebViewHost::fit_to_client() {
  if (!controller_ || !window_) return;
  RECT client{};
  GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

std::expected<void, std::string> WebViewHost::run_loop() {
  MSG message;
  // GetMessageW gives 0 for WM_QUIT and -1 on an error, and both end the loop. No window filter is
  // passed, so messages for other windows of this thread are pumped too.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (!failure_.empty()) return std::unexpected(failure_);
  return {};
}

// The webview could not be made: the window closes and run() reports why.
void WebViewHost::fail(std::string description) {
  // The first description is kept; a later failure does not replace it.
  if (failure_.empty()) failure_ = std::move(description);
  close();
}

HRESULT WebViewHost::on_environment(HRESULT result, ICoreWebView2Environment* environment) {
  if (!window_) return S_OK;
  if (FAILED(result) || !environment) {
    // A success code that comes with a null pointer is reported as E_POINTER, so the text does not
    // name a success.
    fail("cannot create the WebView2 environment: " + hresult_text(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  // The argument is only borrowed for the callback, and add_content_server() needs the environment
  // for each answer.
  environment_ = Com<ICoreWebView2Environment>::share(environment);
  auto done = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [this](HRESULT r, ICoreWebView2Controller* controller) { return on_controller(r, controller); });
  if (const HRESULT hr = environment->CreateCoreWebView2Controller(window_, done.get()); FAILED(hr)) {
    fail("cannot create the WebView2 controller: " + hresult_text(hr));
  }
  return S_OK;
}

HRESULT WebViewHost::on_controller(HRESULT result, ICoreWebView2Controller* controller) {
  if (!window_) return S_OK;
  if (FAILED(result) || !controller) {
    fail("cannot create the WebView2 controller: " + hresult_text(FAILED(result) ? result : E_POINTER));
    return S_OK;
  }
  controller_ = Com<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller->get_CoreWebView2(webview_.put())) || !webview_) {
    fail("cannot reach the WebView2 webview");
    return S_OK;
  }
  // The settings and the handlers have to be in place before add_scripts() leads to the first
  // navigation, or that load would go past them.
  fit_to_client();
  controller->put_IsVisible(TRUE);
  configure_settings();
  add_lockdown();
  add_content_server();
  add_bridge();
  add_load_events();
  webview_ready();
  if (context().window.file_drop) {
    drop_target_ = Com<IDropTarget>(new FileDropTarget(drops()));
    register_file_drop(window_, drop_target_.get());
  }
  add_scripts();  // navigates once the page's scripts are in place
  return S_OK;
}

// Posted, not sent: the caller returns first, and the loop later takes the request through
// close_requested() like a click on the close button.
void WebViewHost::close() {
  if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
}

}  // namespace velmora::host::win
