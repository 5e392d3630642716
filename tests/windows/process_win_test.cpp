// The Windows launcher against real children: the probe reports what it received.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/pipes.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

struct Ran {
  std::string out;
  int exit_code = -1;
};

// Beside the test, found at run time, so the path is a Windows path under Wine too.
std::string probe_path() { return utf8_from_path(executable_dir().value() / "win_probe.exe"); }

Ran run_probe(const std::vector<std::string>& arguments) {
  auto child = system_process_launcher().spawn(probe_path(), arguments);
  EXPECT_TRUE(child.has_value()) << (child ? "" : os_error_text(child.error()));
  if (!child) return {};
  auto out = (*child)->take_stdout();
  Ran ran{read_all(*out), -1};
  ran.exit_code = (*child)->wait().value_or(-1);
  return ran;
}

std::vector<std::string> parse_lengths(const std::string& out) {
  std::vector<std::string> arguments;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t colon = out.find(':', at);
    const std::size_t length = std::stoul(out.substr(at, colon - at));
    arguments.push_back(out.substr(colon + 1, length));
    at = colon + 1 + length + 1;
  }
  return arguments;
}

TEST(WindowsProcess, EveryArgumentComesBackExactlyThroughCommandLineToArgvW) {
  const std::vector<std::string> arguments = {"args",
                                              "plain",
                                              "",
                                              " ",
                                              "two words",
                                              "tab\there",
                                              "quote\"inside",
                                              "\"",
                                              "\\\"",
                                              "ends with backslash\\",
                                              "ends with two\\\\",
                                              "C:\\Program Files\\tool\\",
                                              "\\\\server\\share",
                                              "a\\\\\"b",
                                              "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
                                              "%PATH%",
                                              "^&|<>"};
  const Ran ran = run_probe(arguments);
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(parse_lengths(ran.out), std::vector<std::string>(arguments.begin() + 1, arguments.end()));
}

TEST(WindowsProcess, AForeignInheritableHandleDoesNotReachTheTool) {
  // Another part of the program made an inheritable handle; plain inheritance would pass it on.
  // Its value is made large, past the few handles a fresh child holds, so that the child cannot
  // find it valid by chance.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  std::vector<HANDLE> fillers;
  for (int i = 0; i < 400; ++i) fillers.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  for (HANDLE filler : fillers) CloseHandle(filler);
  char value[32];
  std::snprintf(value, sizeof value, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event)));
  EXPECT_EQ(run_probe({"handle", value}).out, "closed\n");

  // The control: the same check sees a handle that was inherited.
  const std::wstring line = L"\"" + (executable_dir().value() / "win_probe.exe").native() + L"\" handle " +
                            std::wstring(value, value + std::strlen(value));
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write;
  startup.hStdError = write;
  PROCESS_INFORMATION info{};
  std::wstring mutable_line = line;
  ASSERT_TRUE(CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &info));
  CloseHandle(write);
  std::string out;
  char buffer[64];
  DWORD n = 0;
  while (ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  WaitForSingleObject(info.hProcess, INFINITE);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  CloseHandle(read);
  CloseHandle(event);
  EXPECT_EQ(out, "open\n");
}

TEST(WindowsProcess, StoppingAToolAlsoEndsTheProgramItStarted) {
  auto child = system_process_launcher().spawn(probe_path(), {"spawn"});
  ASSERT_TRUE(child.has_value());
  auto out = (*child)->take_stdout();
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos) {
    const auto n = out->read(&c, 1);
    ASSERT_TRUE(n && *n == 1) << "the probe did not report its child";
    line.push_back(c);
  }
  HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(line)));
  ASSERT_NE(grandchild, nullptr);
  EXPECT_EQ(WaitForSingleObject(grandchild, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  const auto started = std::chrono::steady_clock::now();
  (*child)->stop(std::chrono::seconds(5));
  EXPECT_NE((*child)->wait().value_or(0), 0);
  EXPECT_EQ(WaitForSingleObject(grandchild, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(grandchild);
  // Ended, not waited out: the probe sleeps for a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // The grandchild held the output pipe too; with it gone the stream ends.
  EXPECT_EQ(read_all(*out), "");
}

TEST(WindowsProcess, StartFailuresCarryTheWin32CodeWordedBySystem) {
  const std::pair<std::string, DWORD> cases[] = {
      {"C:\\velmora-no-such-folder\\tool.exe", ERROR_PATH_NOT_FOUND},
      {"velmora-no-such-program-anywhere", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& [program, code] : cases) {
    const auto child = system_process_launcher().spawn(program, {});
    ASSERT_FALSE(child.has_value()) << program;
    EXPECT_EQ(child.error(), win32_error(code)) << program;
    EXPECT_EQ(os_error_text(child.error()), win32_error_text(code)) << program;
    EXPECT_TRUE(os_error_text(child.error()).ends_with(" (os error " + std::to_string(code) + ")"));
  }
  // A folder or a file that is no program is refused with the system's code (Windows and Wine
  // differ in which).
  TempDir tmp;
  fs::create_directories(tmp / "folder.exe");
  write_file(tmp / "script.exe", "#!/bin/sh\n");
  for (const fs::path& program : {tmp / "folder.exe", tmp / "script.exe"}) {
    const auto child = system_process_launcher().spawn(utf8_from_path(program), {});
    ASSERT_FALSE(child.has_value()) << program;
    EXPECT_TRUE(is_win32_error(child.error())) << program;
  }
  // errno values keep the C library's words.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora::testing
