// A child for the Windows process tests. It answers on standard output:
//   win_probe args            each argument as CommandLineToArgvW gives it, UTF-8, one per line
//                             in the form <byte count>:<bytes>
//   win_probe handle HEX      "open" when that handle value is valid here, else "closed"
//   win_probe spawn           starts "win_probe sleep", prints its process id, then sleeps
//   win_probe sleep           sleeps for a minute
#include <windows.h>
// windows.h first: shellapi needs its types.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void print(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string utf8(const wchar_t* wide) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(bytes > 0 ? bytes - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), bytes, nullptr, nullptr);
  return text;
}

}  // namespace

int wmain() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr || count < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < count; ++i) {
      const std::string arg = utf8(argv[i]);
      print(std::to_string(arg.size()) + ":" + arg + "\n");
    }
    return 0;
  }
  if (mode == L"handle" && count == 3) {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 16));
    DWORD flags = 0;
    print(GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? "open\n" : "closed\n");
    return 0;
  }
  if (mode == L"spawn") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &info))
      return 3;
    print(std::to_string(info.dwProcessId) + "\n");
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    Sleep(60000);
    return 0;
  }
  if (mode == L"sleep") {
    Sleep(60000);
    return 0;
  }
  return 2;
}
