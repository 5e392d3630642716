// The port watch on Windows: the window hears of devices coming and going (WM_DEVICECHANGE):
// the COM ports the system announces to every top-level window, and the serial-port and USB
// device interfaces the window registers for (a USB-serial bridge that got no port is a USB
// device all the same, and the page's help names it).
#include <windows.h>
// after windows.h
#include <dbt.h>

#include <vector>

#include "host/port_watch.hpp"
#include "host/webview2/webview_host.hpp"

namespace velmora::host {
namespace {

// GUID_DEVINTERFACE_COMPORT and GUID_DEVINTERFACE_USB_DEVICE, spelled out so that no GUID
// library has to be linked.
constexpr GUID serial_ports = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
constexpr GUID usb_devices = {0xa5dcbf10, 0x6530, 0x11d2, {0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51, 0xed}};

// A port or a device interface arrived or went; other notices (volumes, queries) change no port.
bool changes_ports(WPARAM event, LPARAM data) {
  if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return false;
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
  return header &&
         (header->dbch_devicetype == DBT_DEVTYP_PORT || header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE);
}

class DeviceChanges final : public NoticeWatch {
 public:
  DeviceChanges(win::WebViewHost& host, std::function<void()> noticed) : host_(host) {
    handler_ = host.add_message_handler(WM_DEVICECHANGE, [noticed = std::move(noticed)](WPARAM event, LPARAM data) {
      if (changes_ports(event, data)) noticed();
      return false;  // the default answer stands
    });
    auto* window = static_cast<HWND>(host.native_window());
    for (const GUID& interface_class : {serial_ports, usb_devices}) {
      DEV_BROADCAST_DEVICEINTERFACE_W filter{};
      filter.dbcc_size = sizeof filter;
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = interface_class;
      // Without it the ports' own announcements still come.
      if (HDEVNOTIFY n = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE)) {
        registrations_.push_back(n);
      }
    }
  }
  ~DeviceChanges() override {
    for (HDEVNOTIFY n : registrations_) UnregisterDeviceNotification(n);
    host_.remove_message_handler(handler_);
  }
  DeviceChanges(const DeviceChanges&) = delete;
  DeviceChanges& operator=(const DeviceChanges&) = delete;

 private:
  win::WebViewHost& host_;
  int handler_ = 0;
  std::vector<HDEVNOTIFY> registrations_;
};

}  // namespace

std::unique_ptr<Plugin> make_port_watch_plugin() {
  return make_port_watch_plugin(
      [](HostWindow& window,
         std::function<void()> noticed) -> std::expected<std::unique_ptr<NoticeWatch>, std::string> {
        auto* host = dynamic_cast<win::WebViewHost*>(&window);
        if (!host) return std::unexpected("not a WebView2 window");
        return std::make_unique<DeviceChanges>(*host, std::move(noticed));
      });
}

}  // namespace velmora::host
