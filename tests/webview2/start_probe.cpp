// Starts a program, reads the message box it shows through the window tree, presses OK and
// checks how the program ends. Prints what it saw; exits 0 when all matched.
//   start_probe <program.exe> <expected exit code> <text the box must contain>...
#include <cstdio>
#include <string>
#include <vector>

#include "host/webview2/com.hpp"
#include "window_text.hpp"

using namespace velmora::host::win;
using namespace velmora::testing;

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: start_probe <program.exe> <exit code> <expected text>...\n");
    return 2;
  }
  std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "cannot start %s: error %lu\n", narrow(argv[1]).c_str(), GetLastError());
    return 1;
  }
  const auto seen = wait_for_box(process.dwProcessId, std::chrono::seconds(30));
  int failures = 0;
  if (!seen) {
    std::printf("no message box appeared\n");
    ++failures;
  } else {
    std::printf("box title: %s\n", narrow(seen->title).c_str());
    std::wstring all;
    for (const auto& text : seen->texts) {
      std::printf("box text: %s\n", narrow(text).c_str());
      all += text + L"\n";
    }
    for (int i = 3; i < argc; ++i) {
      if (all.find(argv[i]) == std::wstring::npos) {
        std::printf("missing from the box: %s\n", narrow(argv[i]).c_str());
        ++failures;
      }
    }
    press_ok(seen->box);
  }
  if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0) {
    std::printf("the program did not end after the box closed\n");
    TerminateProcess(process.hProcess, 99);
    return 1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  std::printf("exit code: %lu\n", code);
  if (code != static_cast<DWORD>(_wtoi(argv[2]))) ++failures;
  std::printf("start_probe: %s\n", failures ? "FAILED" : "ok");
  return failures ? 1 : 0;
}
