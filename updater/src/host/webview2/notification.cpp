/*
 * Shows a balloon by adding an icon for the window to the notification area, and takes the icon
 * away when the balloon ends or the window is destroyed. The first show() adds the icon and hooks
 * two window messages; a further one for the same window while the icon is there just changes its
 * text. Both hooks end in remove(), which returns the object to its idle state, so the next show()
 * adds a new icon.
 */
#include "host/webview2/notification.hpp"

#include <algorithm>

#include "host/webview2/webview_host.hpp"

namespace velmora::host::win {
namespace {

constexpr UINT icon_id = 1;

// Cuts the text to the array and terminates it: with N of 64, a title of 70 characters keeps 63
// and out[63] takes the null.
template <std::size_t N>
void copy_text(wchar_t (&out)[N], const std::string& text) {
  const std::wstring w = wide(text);
  const std::size_t n = std::min(w.size(), N - 1);  // the area shows no more anyway
  std::copy_n(w.data(), n, out);
  out[n] = L'\0';
}

class NotificationArea {
 public:
  explicit NotificationArea(NotifyShell shell) : shell_(std::move(shell)) {}

  std::expected<void, std::string> show(WebViewHost& host, const std::string& title, const std::string& body) {
    NOTIFYICONDATAW data = icon_of(static_cast<HWND>(host.native_window()));
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
    data.uCallbackMessage = notify_icon_message;
    data.hIcon = reinterpret_cast<HICON>(SendMessageW(data.hWnd, WM_GETICON, ICON_SMALL, 0));
    copy_text(data.szTip, title);
    copy_text(data.szInfoTitle, title);
    copy_text(data.szInfo, body);
    data.dwInfoFlags = NIIF_INFO;
    if (host_ == &host) {  // a balloon still showing gives way to the new one
      if (!shell_(NIM_MODIFY, &data)) return std::unexpected("cannot notify: the notification area refused it");
      return {};
    }
    if (!shell_(NIM_ADD, &data)) return std::unexpected("cannot notify: the notification area refused the icon");
    // The version can be set only on an icon already added. Version 4 puts the notice in the low
    // word of lParam, which the handler below relies on.
    data.uVersion = NOTIFYICON_VERSION_4;
    shell_(NIM_SETVERSION, &data);
    host_ = &host;
    handlers_[0] = host.add_message_handler(notify_icon_message, [this](WPARAM, LPARAM notice) {
      const UINT what = LOWORD(notice);
      if (what == NIN_BALLOONUSERCLICK) SetForegroundWindow(static_cast<HWND>(host_->native_window()));
      if (what == NIN_BALLOONTIMEOUT || what == NIN_BALLOONUSERCLICK || what == NIN_BALLOONHIDE) remove();
      return true;
    });
    handlers_[1] = host.add_message_handler(WM_DESTROY, [this](WPARAM, LPARAM) {
      remove();
      return false;  // the window's own clean-up follows
    });
    return {};
  }

 private:
  static NOTIFYICONDATAW icon_of(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = icon_id;
    return data;
  }

  // The shell finds the icon by window and id, so no other field is needed. A second call, such as
  // WM_DESTROY after a timeout, stops at the null host_.
  void remove() {
    if (!host_) return;
    NOTIFYICONDATAW data = icon_of(static_cast<HWND>(host_->native_window()));
    shell_(NIM_DELETE, &data);
    for (const int handler : handlers_) host_->remove_message_handler(handler);
    host_ = nullptr;
  }

  NotifyShell shell_;
  WebViewHost* host_ = nullptr;  // whose icon shows, or none
  int handlers_[2] = {0, 0};
};

}  // namespace

Notifier balloon_notifier(NotifyShell shell) {
  // std::function needs a copyable callable, so copies of the notifier share one area and agree on
  // whether the icon shows.
  return [area = std::make_shared<NotificationArea>(std::move(shell))](
             HostWindow& window, const std::string& title, const std::string& body) -> std::expected<void, std::string> {
    auto* host = dynamic_cast<WebViewHost*>(&window);
    if (!host) return std::unexpected("cannot notify: not a WebView2 window");
    return area->show(*host, title, body);
  };
}

}  // namespace velmora::host::win
