// Test helper for Windows (and Wine): adds a serial port device to SetupAPI's Ports class, or
// removes the ones it added, so that the serial listing can be tested without hardware.
//
//   register_test_port add [PORT [HARDWARE-ID [FRIENDLY-NAME]]]
//       defaults: COM7, USB\VID_303A&PID_1001&REV_0100, "USB Serial Device (PORT)"
//   register_test_port remove [PORT]
//       removes every device of the class whose PortName is PORT (default COM7)
//   register_test_port add-usb INSTANCE-ID [PROBLEM-CODE]
//       adds a USB device without a port, such as an adapter with no driver, under that instance
//       id ("USB\VID_10C4&PID_EA60\1"), with the device problem code when one is given
//   register_test_port remove-usb INSTANCE-ID
//
// Exit code 0 on success; otherwise the failing call and its Win32 error on standard error.
#include <windows.h>
// windows.h first: these need its types.
#include <devpropdef.h>
#include <setupapi.h>

#include <cstdio>
#include <string>

// Exported by SetupAPI, left out of the MinGW headers.
extern "C" WINBOOL WINAPI SetupDiSetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA device, const DEVPROPKEY* key,
                                                    DEVPROPTYPE type, const BYTE* buffer, DWORD size, DWORD flags);

namespace {

constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
// The setup class "Universal Serial Bus controllers" and DEVPKEY_Device_ProblemCode.
constexpr GUID kUsbClass = {0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr DEVPROPKEY kProblemCode = {{0x4340a6c5, 0x93fa, 0x4706, {0x97, 0x2c, 0x7b, 0x64, 0x80, 0x08, 0xa5, 0xa7}}, 3};

int fail(const char* what) {
  std::fprintf(stderr, "register_test_port: %s failed: error %lu\n", what, GetLastError());
  return 1;
}

bool set_text_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property, const std::wstring& text, bool multi) {
  std::wstring value = text;
  value.push_back(L'\0');
  if (multi) value.push_back(L'\0');
  return SetupDiSetDeviceRegistryPropertyW(set, &device, property, reinterpret_cast<const BYTE*>(value.data()),
                                           static_cast<DWORD>(value.size() * sizeof(wchar_t))) != FALSE;
}

std::wstring port_name_of(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key == INVALID_HANDLE_VALUE) return {};
  wchar_t value[64] = {};
  DWORD size = sizeof(value) - sizeof(wchar_t);
  DWORD type = 0;
  const LONG rc = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_SZ ? std::wstring(value) : std::wstring();
}

int add(const std::wstring& port, const std::wstring& hardware_id, const std::wstring& friendly_name) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(&kPortsClass, nullptr);
  if (set == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDeviceInfoList");
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  int rc = 0;
  if (!SetupDiCreateDeviceInfoW(set, L"Ports", &kPortsClass, nullptr, nullptr, DICD_GENERATE_ID, &device)) {
    rc = fail("SetupDiCreateDeviceInfoW");
  } else if (!set_text_property(set, device, SPDRP_HARDWAREID, hardware_id, true)) {
    rc = fail("setting the hardware id");
  } else if (!set_text_property(set, device, SPDRP_FRIENDLYNAME, friendly_name, false)) {
    rc = fail("setting the friendly name");
  } else if (!SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr)) {
    rc = fail("SetupDiRegisterDeviceInfo");
  } else {
    HKEY key = SetupDiCreateDevRegKeyW(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
    if (key == INVALID_HANDLE_VALUE) {
      rc = fail("SetupDiCreateDevRegKeyW");
    } else {
      const LONG set_rc = RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(port.c_str()),
                                         static_cast<DWORD>((port.size() + 1) * sizeof(wchar_t)));
      RegCloseKey(key);
      if (set_rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(set_rc));
        rc = fail("setting PortName");
      }
    }
    if (rc != 0) SetupDiRemoveDevice(set, &device);
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

int remove(const std::wstring& port) {
  HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, 0);
  if (set == INVALID_HANDLE_VALUE) return fail("SetupDiGetClassDevsW");
  int rc = 0;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiEnumDeviceInfo(set, index, &device)) break;
    if (port_name_of(set, device) != port) continue;
    if (!SetupDiRemoveDevice(set, &device)) rc = fail("SetupDiRemoveDevice");
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

int add_usb(const std::wstring& instance, const std::wstring& problem) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(&kUsbClass, nullptr);
  if (set == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDeviceInfoList");
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  // The hardware id is the instance id without its last part: "USB\VID_10C4&PID_EA60".
  const std::wstring hardware_id = instance.substr(0, instance.find_last_of(L'\\'));
  const ULONG code = problem.empty() ? 0 : static_cast<ULONG>(std::stoul(problem));
  int rc = 0;
  if (!SetupDiCreateDeviceInfoW(set, instance.c_str(), &kUsbClass, nullptr, nullptr, 0, &device)) {
    rc = fail("SetupDiCreateDeviceInfoW");
  } else if (!set_text_property(set, device, SPDRP_HARDWAREID, hardware_id, true) ||
             !set_text_property(set, device, SPDRP_DEVICEDESC, L"CP2102N USB to UART Bridge Controller", false)) {
    rc = fail("setting the hardware id");
  } else if (!SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr)) {
    rc = fail("SetupDiRegisterDeviceInfo");
  } else if (code != 0 && !SetupDiSetDevicePropertyW(set, &device, &kProblemCode, DEVPROP_TYPE_UINT32,
                                                      reinterpret_cast<const BYTE*>(&code), sizeof code, 0)) {
    rc = fail("setting the problem code");
    SetupDiRemoveDevice(set, &device);
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

int remove_usb(const std::wstring& instance) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDeviceInfoList");
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  int rc = 0;
  if (!SetupDiOpenDeviceInfoW(set, instance.c_str(), nullptr, 0, &device)) {
    rc = fail("SetupDiOpenDeviceInfoW");
  } else if (!SetupDiRemoveDevice(set, &device)) {
    rc = fail("SetupDiRemoveDevice");
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  const std::wstring port = argc > 2 ? argv[2] : L"COM7";
  if (command == L"add") {
    const std::wstring hardware_id = argc > 3 ? argv[3] : L"USB\\VID_303A&PID_1001&REV_0100";
    const std::wstring friendly_name = argc > 4 ? argv[4] : L"USB Serial Device (" + port + L")";
    return add(port, hardware_id, friendly_name);
  }
  if (command == L"remove") return remove(port);
  if (command == L"add-usb" && argc > 2) return add_usb(argv[2], argc > 3 ? argv[3] : L"");
  if (command == L"remove-usb" && argc > 2) return remove_usb(argv[2]);
  std::fprintf(stderr,
               "usage: register_test_port add [PORT [HARDWARE-ID [FRIENDLY-NAME]]] | remove [PORT] |\n"
               "         add-usb INSTANCE-ID [PROBLEM-CODE] | remove-usb INSTANCE-ID\n");
  return 2;
}
