// Several runs at once (one per port) can each get their own scenario: "scenario.<port>.txt",
// with every character of the port other than a letter or digit written as "_", is taken
// before "scenario.txt", and the arguments also go to "args.<port>.txt".
//
// Scenario lines, run in order (TEXT takes the escapes \n \r \t \\ and \xHH; nothing is added):
//   out TEXT | err TEXT           write TEXT to standard output / standard error
//   progress N                    write N progress lines shaped like the real tool's
//   fill N out|err CHAR           write N copies of CHAR
//   file out|err PATH             write the bytes of the file PATH (a recorded transcript)
//   env NAME                      write "NAME=value" or "NAME unset", and a line feed
//   cwd                           write the current folder and a line feed
//   sleep MS                      pause
//   close out|err                 close that stream
//   fds                           write the numbers of the open descriptors, one per line
//   touch NAME                    create the file NAME beside this program
//   signal N                      raise signal N (on Windows: be terminated with code 128 + N)
//   ignore N                      ignore signal N from now on
//   fork                          the rest runs in a child process; this one waits for it and
//                                 ends with its status, as a wrapper script without exec does
//   port TEXT                     open the serial port named by --port as a flashing tool does
//                                 (115200 baud, 8 data bits, no parity, 1 stop bit), write TEXT,
//                                 then read one line back (giving up after 10 s without a byte)
//                                 and write it to standard output; exit 1 with a message when
//                                 any of it fails
//   exit N                        end with exit code N (the end of the scenario is exit 0)
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first: shellapi needs its types.
#include <shellapi.h>
#include <unistd.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif
#include <csignal>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (const char c = text[++i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x':
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default:
        out += c;
    }
  }
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Windows' write takes an unsigned int count.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 20);
    const auto n = ::write(fd, bytes.data() + done, static_cast<unsigned>(chunk));
    if (n < 0) std::exit(70);  // the reader went away
    done += static_cast<std::size_t>(n);
  }
}

int stream_fd(const std::string& name) { return name == "err" ? STDERR_FILENO : STDOUT_FILENO; }

std::string progress_lines(long count) {
  std::string out;
  char line[96];
  for (long i = 0; i < count; ++i) {
    const int n = std::snprintf(line, sizeof line, "Writing at 0x%08lx... (%ld %%)\n", 0x10000 + (i % 4096) * 0x400,
                                (i * 100) / count);
    out.append(line, static_cast<std::size_t>(n));
  }
  return out;
}

std::string open_fds() {
  std::string out;
#ifdef _WIN32
  // Descriptors are the C library's own on Windows; what a tool inherits is tested with handles.
#else
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) out += std::to_string(fd) + "\n";
#endif
  return out;
}

void fill(const std::string& rest) {
  std::istringstream in(rest);
  long count = 0;
  std::string stream, ch;
  in >> count >> stream >> ch;
  write_all(stream_fd(stream), std::string(static_cast<std::size_t>(count), ch.empty() ? 'x' : ch[0]));
}

void copy_file_to(const std::string& rest) {
  std::istringstream in(rest);
  std::string stream;
  std::string path;
  in >> stream;
  std::getline(in >> std::ws, path);
  std::stringstream bytes;
  bytes << std::ifstream(fs::path(std::u8string(path.begin(), path.end())), std::ios::binary).rdbuf();
  write_all(stream_fd(stream), bytes.str());
}

std::string variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? name + " unset\n" : name + "=" + value + "\n";
}

std::string current_folder() {
  const std::u8string text = fs::current_path().u8string();
  return std::string(text.begin(), text.end()) + "\n";
}

// Windows has no fork: the child is this program again, told to resume after the "fork" line,
// with the same standard handles.
constexpr const char* resume_variable = "VELMORA_FAKE_TOOL_RESUME";

#ifdef _WIN32
std::optional<int> run_rest_in_child(std::size_t line_number) {
  const std::wstring value = std::to_wstring(line_number + 1);
  SetEnvironmentVariableW(fs::path(resume_variable).c_str(), value.c_str());
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command_line = GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child))
    return 127;
  CloseHandle(child.hThread);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  return static_cast<int>(code);
}
#else
std::optional<int> run_rest_in_child(std::size_t) {
  const pid_t worker = ::fork();
  if (worker == 0) return std::nullopt;
  int status = 0;
  while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

// How long the port verb waits for each byte of the reply line.
constexpr int reply_timeout_ms = 10000;

int port_failure(const std::string& port, const std::string& what, long code) {
  write_all(STDERR_FILENO,
            "fake tool: could not " + what + " port " + port + " (os error " + std::to_string(code) + ")\n");
  return 1;
}

#ifdef _WIN32
// As a Windows program opens a port: the device name "\\.\COMn" (unless given so), which also
// reaches COM10 and above, and the line set through the DCB. Writes `text`, then reads into
// `reply` up to a line end; an exit code when a call fails.
std::optional<int> exchange(const std::string& port, const std::string& text, std::string& reply) {
  const std::u8string utf8(port.begin(), port.end());
  const std::wstring name = fs::path(utf8).wstring();
  const std::wstring device = name.starts_with(L"\\\\.\\") ? name : L"\\\\.\\" + name;
  HANDLE handle = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return port_failure(port, "open", static_cast<long>(GetLastError()));
  const auto fail = [&](const char* what) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    return port_failure(port, what, static_cast<long>(code));
  };
  DCB line{};
  line.DCBlength = sizeof line;
  if (!GetCommState(handle, &line)) return fail("read the line settings of");
  line.BaudRate = CBR_115200;
  line.ByteSize = 8;
  line.Parity = NOPARITY;
  line.StopBits = ONESTOPBIT;
  line.fBinary = TRUE;
  line.fParity = FALSE;
  line.fOutxCtsFlow = FALSE;
  line.fOutxDsrFlow = FALSE;
  line.fOutX = FALSE;
  line.fInX = FALSE;
  if (!SetCommState(handle, &line)) return fail("set the line of");
  COMMTIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = reply_timeout_ms;
  timeouts.WriteTotalTimeoutConstant = reply_timeout_ms;
  if (!SetCommTimeouts(handle, &timeouts)) return fail("set the timeouts of");
  DWORD written = 0;
  if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size())
    return fail("write to");
  char c = 0;
  DWORD got = 0;
  while (reply.find('\n') == std::string::npos) {
    if (!ReadFile(handle, &c, 1, &got, nullptr)) return fail("read from");
    if (got == 0) break;  // the timeout ran out
    reply += c;
  }
  CloseHandle(handle);
  return std::nullopt;
}
#else
std::optional<int> exchange(const std::string& port, const std::string& text, std::string& reply) {
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return port_failure(port, "open", errno);
  const auto fail = [&](const char* what) {
    const int code = errno;
    ::close(fd);
    return port_failure(port, what, code);
  };
  termios line{};
  if (::tcgetattr(fd, &line) != 0) return fail("read the line settings of");
  ::cfmakeraw(&line);
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  line.c_cflag |= CS8 | CLOCAL | CREAD;
  ::cfsetispeed(&line, B115200);
  ::cfsetospeed(&line, B115200);
  if (::tcsetattr(fd, TCSANOW, &line) != 0) return fail("set the line of");
  for (std::size_t done = 0; done < text.size();) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) return fail("write to");
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  while (reply.find('\n') == std::string::npos) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, reply_timeout_ms) == 0) break;
    char c = 0;
    const auto n = ::read(fd, &c, 1);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return fail("read from");
    if (n == 0) break;  // the other end went away
    if (n > 0) reply += c;
  }
  ::close(fd);
  return std::nullopt;
}
#endif

std::optional<int> talk_on_port(const std::string& port, const std::string& text) {
  std::string reply;
  if (const auto failed = exchange(port, text, reply)) return failed;
  if (reply.find('\n') == std::string::npos) {
    write_all(STDERR_FILENO, "fake tool: no reply line on port " + port + "\n");
    return 1;
  }
  write_all(STDOUT_FILENO, reply);
  return std::nullopt;
}

// Runs one scenario step; an exit code when the step ends the program.
std::optional<int> step(const std::string& verb, const std::string& rest, const fs::path& home, const std::string& port,
                        std::size_t line_number) {
  if (verb == "out" || verb == "err") write_all(stream_fd(verb), unescape(rest));
  if (verb == "progress") write_all(STDOUT_FILENO, progress_lines(std::stol(rest)));
  if (verb == "fill") fill(rest);
  if (verb == "file") copy_file_to(rest);
  if (verb == "env") write_all(STDOUT_FILENO, variable(rest));
  if (verb == "cwd") write_all(STDOUT_FILENO, current_folder());
  if (verb == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
  if (verb == "close") ::close(stream_fd(rest));
  if (verb == "fds") write_all(STDOUT_FILENO, open_fds());
  if (verb == "touch") std::ofstream(home / rest).put('\n');
#ifdef _WIN32
  // No signals: a program killed from outside ends with whatever code its killer chose.
  if (verb == "signal") TerminateProcess(GetCurrentProcess(), 128 + static_cast<UINT>(std::stoi(rest)));
#else
  if (verb == "signal") ::raise(std::stoi(rest));
#endif
  if (verb == "exit") return std::stoi(rest);
  if (verb == "ignore") ::signal(std::stoi(rest), SIG_IGN);
  if (verb == "fork") return run_rest_in_child(line_number);
  if (verb == "port") return talk_on_port(port, unescape(rest));
  return std::nullopt;
}

}  // namespace

std::string port_argument(int argc, char** argv) {
  std::string port;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port") port = argv[i + 1];
  return port;
}

std::string port_key(std::string key) {
  for (char& c : key)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return key;
}

void record_arguments(const fs::path& file, int argc, char** argv) {
  std::ofstream args(file, std::ios::binary);
  for (int i = 1; i < argc; ++i) args << argv[i] << '\0';
}

#ifdef _WIN32
// The arguments as UTF-8 (main's are in the system's code page) and the folder of this file.
std::vector<std::string> utf8_arguments() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const std::u8string text = fs::path(wide[i]).u8string();
    out.emplace_back(text.begin(), text.end());
  }
  LocalFree(wide);
  return out;
}

fs::path own_folder() {
  wchar_t name[MAX_PATH];
  GetModuleFileNameW(nullptr, name, MAX_PATH);
  return fs::path(name).parent_path();
}
#else
fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes out as written: no LF to CR LF translation.
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  std::vector<std::string> arguments = utf8_arguments();
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  argc = static_cast<int>(arguments.size());
  argv = pointers.data();
#endif
  const fs::path home = own_folder();
  const std::string port = port_argument(argc, argv);
  const std::string key = port_key(port);
  record_arguments(home / "args.txt", argc, argv);
  if (!key.empty()) record_arguments(home / ("args." + key + ".txt"), argc, argv);
  fs::path scenario_file = home / ("scenario." + key + ".txt");
  if (key.empty() || !fs::exists(scenario_file)) scenario_file = home / "scenario.txt";
  std::stringstream scenario;
  scenario << std::ifstream(scenario_file, std::ios::binary).rdbuf();  // closed before any step runs
  // On Windows a child started by "fork" is a fresh start: it skips the lines its parent ran.
  const char* resume = std::getenv(resume_variable);
  const std::size_t first = resume != nullptr ? std::strtoul(resume, nullptr, 10) : 0;
  std::size_t line_number = 0;
  for (std::string line; std::getline(scenario, line); ++line_number) {
    if (line_number < first) continue;
    std::istringstream in(line);
    std::string verb;
    std::string rest;
    in >> verb;
    std::getline(in >> std::ws, rest);
    if (const auto code = step(verb, rest, home, port, line_number)) return *code;
  }
  return 0;
}
