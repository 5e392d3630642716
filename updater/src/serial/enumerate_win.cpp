// Serial ports on Windows: the devices of SetupAPI's Ports class that have a port name.
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "serial/serial_ports.hpp"
#include "serial/setupapi_win.hpp"

namespace velmora {
namespace {

using detail::first_string;
using detail::id_after;
using detail::registry_property;
using detail::starts_with_nocase;

// The setup class "Ports (COM & LPT)"; spelled out so that no GUID library has to be linked.
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The "PortName" value of the device's own key: the name the port is opened by ("COM7").
std::optional<std::wstring> port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring name;
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, L"PortName", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
      size > 0) {
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) ==
        ERROR_SUCCESS)
      name = first_string(value);
  }
  RegCloseKey(key);
  if (name.empty()) return std::nullopt;
  return name;
}

TtyRecord read_record(std::wstring_view name, const std::optional<std::wstring>& hardware_id,
                      const std::optional<std::wstring>& friendly_name) {
  TtyRecord record;
  record.devnode = utf8_from_wide(name);
  record.sysname = record.devnode;
  // Every device of the Ports class is hardware (or a driver standing for it); consoles and
  // pseudo terminals are not in it.
  record.has_parent = true;
  if (hardware_id) {
    const auto vid = id_after(*hardware_id, L"VID_");
    const auto pid = id_after(*hardware_id, L"PID_");
    if (starts_with_nocase(*hardware_id, L"USB\\") || (vid && pid)) {
      record.bus = "usb";
      record.vendor_id = vid;
      record.product_id = pid;
      if (friendly_name) record.product = utf8_from_wide(*friendly_name);
    } else if (starts_with_nocase(*hardware_id, L"PCI\\")) {
      record.bus = "pci";
    } else if (starts_with_nocase(*hardware_id, L"BTHENUM\\")) {
      record.bus = "bluetooth";
    }
  }
  return record;
}

}  // namespace

std::expected<std::vector<TtyRecord>, std::string> enumerate_tty_devices() {
  HDEVINFO raw = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (raw == INVALID_HANDLE_VALUE) return std::unexpected(win32_error_text(GetLastError()));
  const detail::DeviceSet set(raw);

  std::vector<TtyRecord> records;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiEnumDeviceInfo(raw, index, &device)) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_ITEMS) break;
      return std::unexpected(win32_error_text(error));
    }
    // The class also holds parallel printer ports, and devices without a name cannot be opened.
    const auto name = port_name(raw, device);
    if (!name || starts_with_nocase(*name, L"LPT")) continue;
    records.push_back(read_record(*name, registry_property(raw, device, SPDRP_HARDWAREID),
                                  registry_property(raw, device, SPDRP_FRIENDLYNAME)));
  }
  return records;
}

}  // namespace velmora
