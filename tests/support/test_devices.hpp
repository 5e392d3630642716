#pragma once
// Devices registered for a test on Windows (and Wine) by the register_test_port helper
// (tests/serial): serial ports, USB devices without a port, and the system's announcements.

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

// Runs the helper at `helper` with `args` (none holding a quote); its exit code, or the start's
// error with bit 16 set.
inline DWORD run_device_helper(const std::wstring& helper, const std::vector<std::wstring>& args) {
  std::wstring line = L"\"" + helper + L"\"";
  for (const auto& arg : args) line += L" \"" + arg + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process))
    return GetLastError() | 0x10000u;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

// A USB device without a port, registered for one test. One left over from an earlier try that
// failed halfway is removed first, and this one goes however the test ends, so that a retry
// finds the device list as a first try does.
class TestUsbDevice {
 public:
  TestUsbDevice(std::wstring helper, std::wstring instance, const std::wstring& problem)
      : helper_(std::move(helper)), instance_(std::move(instance)) {
    run_device_helper(helper_, {L"remove-usb", instance_});
    added_ = run_device_helper(helper_, {L"add-usb", instance_, problem});
  }
  ~TestUsbDevice() {
    if (added_ == 0) remove();
  }
  TestUsbDevice(const TestUsbDevice&) = delete;
  TestUsbDevice& operator=(const TestUsbDevice&) = delete;

  // The helper's exit code for the registration: 0 when the device was added.
  DWORD added() const { return added_; }
  // Removes it now; the helper's exit code.
  DWORD remove() {
    added_ = 1;
    return run_device_helper(helper_, {L"remove-usb", instance_});
  }

 private:
  std::wstring helper_, instance_;
  DWORD added_ = 1;
};

#ifdef REGISTER_TEST_PORT_PATH  // the helper's path, given by the test's build
inline std::wstring register_test_port_path() {
  const std::string path = REGISTER_TEST_PORT_PATH;
  return std::wstring(path.begin(), path.end());
}
inline DWORD register_test_port(const std::vector<std::wstring>& args) {
  return run_device_helper(register_test_port_path(), args);
}
#endif

}  // namespace velmora::testing
#endif
