#pragma once
// What the Windows serial code reads of SetupAPI's device lists: text properties, USB ids in
// hardware ids, the device's problem code. Internal to serial/.

#include <windows.h>
// windows.h first: SetupAPI's header needs its types.
#include <devpropdef.h>
#include <setupapi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::detail {

struct DeviceSetDeleter {
  void operator()(void* set) const { SetupDiDestroyDeviceInfoList(set); }
};
using DeviceSet = std::unique_ptr<void, DeviceSetDeleter>;

// Registry texts need not end with a terminator, and multi-strings hold several; the first is
// the one wanted either way.
inline std::wstring first_string(const std::wstring& raw) { return raw.substr(0, raw.find(L'\0')); }

// The first text of a REG_SZ or REG_MULTI_SZ property (SPDRP_HARDWAREID, SPDRP_FRIENDLYNAME, ...).
std::optional<std::wstring> registry_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property);

// The four hexadecimal digits after `tag` ("VID_", "PID_") in a hardware id such as
// "USB\VID_303A&PID_1001&REV_0100" or a vendor bus driver's "FTDIBUS\VID_0403+PID_6001+...".
std::optional<std::string> id_after(std::wstring_view hardware_id, std::wstring_view tag);
std::optional<std::uint16_t> usb_id_after(std::wstring_view hardware_id, std::wstring_view tag);

bool starts_with_nocase(std::wstring_view text, std::wstring_view prefix);

// The device's problem code (CM_PROB_*), 0 when it has none.
unsigned long problem_code(HDEVINFO set, SP_DEVINFO_DATA& device);

}  // namespace velmora::detail
