#pragma once
// Devices registered for a test on Windows (and Wine) by the register_test_port helper
// (tests/serial): serial ports, USB devices without a port, and the system's announcements.

#ifdef _WIN32
#include <windows.h>

#include <string>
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

#ifdef REGISTER_TEST_PORT_PATH  // the helper's path, given by the test's build
inline DWORD register_test_port(const std::vector<std::wstring>& args) {
  const std::string path = REGISTER_TEST_PORT_PATH;
  return run_device_helper(std::wstring(path.begin(), path.end()), args);
}
#endif

}  // namespace velmora::testing
#endif
