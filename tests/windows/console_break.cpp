// Test helper: presses Ctrl+C or Ctrl+Break for a console program, as a user at its console
// would. Starts the program on a console of its own, waits until the file WAIT-FOR exists, joins
// that console, sends the event, and waits for the program to end.
//
//   console_break c|break WAIT-FOR PROGRAM [ARGUMENTS...]
//
// Ctrl+C goes to every process on the console (the helper ignores it); Ctrl+Break goes to the
// program's own process group. The program must have started an "esptool.exe" by then. Prints
// "exit N" with the program's exit code, then "tool ended" or "tool running" for that tool.
// Exit code 0 when the event was sent and the program ended within 30 s; otherwise 1.
#include <windows.h>
// windows.h first: these need its types.
#include <shellapi.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

BOOL WINAPI keep_running(DWORD) { return TRUE; }

std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// The process named `name` that `parent` started, opened for waiting; null when there is none.
HANDLE child_named(DWORD parent, const wchar_t* name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  HANDLE found = nullptr;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && found == nullptr; more = Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, name) == 0)
      found = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
  CloseHandle(snapshot);
  return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    std::fputs("usage: console_break c|break WAIT-FOR PROGRAM [ARGUMENTS...]\n", stderr);
    return 2;
  }
  _setmode(_fileno(stdout), _O_BINARY);  // the report's lines end in LF alone
  const bool ctrl_c = std::wstring(argv[1]) == L"c";
  const std::filesystem::path wait_for = argv[2];

  std::wstring line;
  for (int i = 3; i < argc; ++i) line += (i > 3 ? L" " : L"") + quoted(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  // The program gets a console of its own, without a window, which this helper then joins: a
  // helper started without a console (as tests are) could not make one without a display.
  // Ctrl+Break reaches a process group by its leader's id, so the program leads one; Ctrl+C is
  // ignored in a new group, so for it the program stays in the console's first group.
  const DWORD flags = CREATE_NO_WINDOW | (ctrl_c ? 0 : CREATE_NEW_PROCESS_GROUP);
  if (!CreateProcessW(argv[3], line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &child)) {
    std::fprintf(stderr, "console_break: cannot start the program: error %lu\n", GetLastError());
    return 1;
  }
  CloseHandle(child.hThread);
  const auto give_up = [&](const char* what) {
    std::fprintf(stderr, "console_break: %s (error %lu)\n", what, GetLastError());
    TerminateProcess(child.hProcess, 1);
    return 1;
  };

  for (int i = 0; i < 600 && !std::filesystem::exists(wait_for); ++i) {
    if (WaitForSingleObject(child.hProcess, 50) == WAIT_OBJECT_0) break;
  }
  if (!std::filesystem::exists(wait_for)) return give_up("the program did not get ready");
  HANDLE tool = child_named(child.dwProcessId, L"esptool.exe");
  if (tool == nullptr) return give_up("the program's esptool.exe is not running");
  FreeConsole();
  if (!AttachConsole(child.dwProcessId)) return give_up("AttachConsole failed");
  // Only the program is to stop: this helper shares its console now.
  SetConsoleCtrlHandler(keep_running, TRUE);
  if (!GenerateConsoleCtrlEvent(ctrl_c ? CTRL_C_EVENT : CTRL_BREAK_EVENT, ctrl_c ? 0 : child.dwProcessId))
    return give_up("GenerateConsoleCtrlEvent failed");
  if (WaitForSingleObject(child.hProcess, 30000) != WAIT_OBJECT_0)
    return give_up("the program did not end within 30 s");
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  const bool tool_ended = WaitForSingleObject(tool, 0) == WAIT_OBJECT_0;
  CloseHandle(tool);
  std::printf("exit %lu\n%s\n", code, tool_ended ? "tool ended" : "tool running");
  return 0;
}
