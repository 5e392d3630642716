// Serial ports on Windows: the devices of SetupAPI's Ports class that have a port name.
#include <windows.h>
// windows.h first: SetupAPI's header needs its types.
#include <setupapi.h>

#include <cwctype>
#include <memory>
#include <string_view>

#include "serial/serial_ports.hpp"

namespace velmora {
namespace {

// The setup class "Ports (COM & LPT)"; spelled out so that no GUID library has to be linked.
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), bytes, nullptr, nullptr);
  return text;
}

// "<system description> (os error N)", worded by the system for a Win32 error code.
std::string win32_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
    text.remove_suffix(1);
  std::string result = text.empty() ? "Unknown error" : to_utf8(text);
  if (buffer != nullptr) LocalFree(buffer);
  return result + " (os error " + std::to_string(code) + ")";
}

// Registry texts need not end with a terminator, and multi-strings hold several; the first is
// the one wanted either way.
std::wstring first_string(const std::wstring& raw) { return raw.substr(0, raw.find(L'\0')); }

std::optional<std::wstring> registry_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD type = 0;
  DWORD size = 0;
  SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
  if (size == 0 || (type != REG_SZ && type != REG_MULTI_SZ)) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(value.data()), size,
                                         nullptr))
    return std::nullopt;
  std::wstring text = first_string(value);
  if (text.empty()) return std::nullopt;
  return text;
}

// The "PortName" value of the device's own key: the name the port is opened by ("COM7").
std::optional<std::wstring> port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::wstring> name;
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
  if (name && name->empty()) name.reset();
  return name;
}

bool starts_with_nocase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::towupper(text[i]) != std::towupper(prefix[i])) return false;
  return true;
}

// The four hexadecimal digits after "VID_" or "PID_" in a hardware id such as
// "USB\VID_303A&PID_1001&REV_0100" or a vendor bus driver's "FTDIBUS\VID_0403+PID_6001+...".
std::optional<std::string> id_after(std::wstring_view hardware_id, std::wstring_view tag) {
  for (std::size_t at = 0; at + tag.size() + 4 <= hardware_id.size(); ++at) {
    if (!starts_with_nocase(hardware_id.substr(at), tag)) continue;
    const std::wstring_view digits = hardware_id.substr(at + tag.size(), 4);
    for (wchar_t c : digits)
      if (!std::iswxdigit(c)) return std::nullopt;
    return to_utf8(digits);
  }
  return std::nullopt;
}

TtyRecord read_record(std::wstring_view name, const std::optional<std::wstring>& hardware_id,
                      const std::optional<std::wstring>& friendly_name) {
  TtyRecord record;
  record.devnode = to_utf8(name);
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
      if (friendly_name) record.product = to_utf8(*friendly_name);
    } else if (starts_with_nocase(*hardware_id, L"PCI\\")) {
      record.bus = "pci";
    } else if (starts_with_nocase(*hardware_id, L"BTHENUM\\")) {
      record.bus = "bluetooth";
    }
  }
  return record;
}

struct DeviceSetDeleter {
  void operator()(void* set) const { SetupDiDestroyDeviceInfoList(set); }
};

}  // namespace

std::expected<std::vector<TtyRecord>, std::string> enumerate_tty_devices() {
  HDEVINFO raw = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (raw == INVALID_HANDLE_VALUE) return std::unexpected(win32_error_text(GetLastError()));
  const std::unique_ptr<void, DeviceSetDeleter> set(raw);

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
