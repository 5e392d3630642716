// Starting tools on Windows: CreateProcessW without a console window, standard output and error
// on two anonymous pipes, and only those two pipe ends (and standard input) inherited. Each tool
// runs in a Job Object of its own, so stopping it also ends the programs it started, and a job
// closes with this process: a tool cannot outlive the app.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/process_system.hpp"
#include "platform/win_handle.hpp"

namespace velmora {

// The process and its job; both handles stay open until the ChildProcess is gone, so the process
// id can never be reused while a stop might still name it.
struct detail::SystemChild {
  UniqueHandle process;
  UniqueHandle job;
};

namespace {

using ChildState = detail::SystemChild;

// The exit status Windows gives a console program ended by Ctrl+C.
constexpr UINT stopped_exit_code = 0xC000013A;

class HandlePipe final : public OutputPipe {
 public:
  explicit HandlePipe(UniqueHandle handle) : handle_(std::move(handle)) {}

  std::expected<std::size_t, int> read(char* buffer, std::size_t size) override {
    DWORD read = 0;
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (ReadFile(handle_.get(), buffer, wanted, &read, nullptr)) return static_cast<std::size_t>(read);
    // Every writer closed its end: the end of the stream.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return last_error();
  }

 private:
  UniqueHandle handle_;
};

bool has_ended(const ChildState& child) { return WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0; }

// A console tool without a console window has no polite request to end (no Ctrl+C reaches a
// console it does not share), so the grace period is only waited for when the job cannot be
// ended at once.
void stop_all(const std::vector<std::shared_ptr<ChildState>>& children, std::chrono::milliseconds grace) {
  for (const auto& child : children) TerminateJobObject(child->job.get(), stopped_exit_code);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (const auto& child : children) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (WaitForSingleObject(child->process.get(), static_cast<DWORD>(std::max<std::int64_t>(0, left.count()))) !=
        WAIT_OBJECT_0)
      TerminateProcess(child->process.get(), stopped_exit_code);
  }
}

// Quoted so that CommandLineToArgvW (and the C runtime's parser, which agrees with it) gives the
// argument back exactly: backslashes are literal unless they precede a quote.
std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(argument);
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote itself escaped.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // Before the closing quote, too.
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// The program name is parsed by other rules (no escapes, quotes only group), and a Windows file
// name holds no quote, so quoting it whole is exact.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + program.native() + L"\"";
  for (const std::string& argument : arguments) {
    line.push_back(L' ');
    line += quote_argument(wide_from_utf8(argument));
  }
  return line;
}

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

// Neither end is inheritable by default; the write end is made so only for the handle list,
// which is what keeps it out of a tool another thread starts meanwhile.
std::expected<Pipe, int> make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0)) return last_error();
  Pipe pipe{UniqueHandle(read), UniqueHandle(write)};
  if (!SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return last_error();
  return pipe;
}

// The tool reads nothing; its standard input is the null device, since this process's own may
// be a console the tool, started without one, could not use.
std::expected<UniqueHandle, int> open_null_input() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle input(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (input.get() == nullptr) return last_error();
  return input;
}

// A bare name is looked up on PATH here rather than by CreateProcessW, whose search tries the
// app's folder and the current folder first, where a planted program would win.
std::expected<std::filesystem::path, int> resolve_program(const std::string& program) {
  if (program.find_first_of("\\/:") != std::string::npos) return path_from_utf8(program);
  if (auto found = find_program_on_path(program)) return *found;
  return std::unexpected(win32_error(ERROR_FILE_NOT_FOUND));
}

std::size_t name_length(const std::wstring& entry) {
  // A name may start with "=" (the system's per-drive folders, "=C:=C:\work").
  const std::size_t equals = entry.find(L'=', 1);
  return equals == std::wstring::npos ? entry.size() : equals;
}

// The block CreateProcessW takes: entries sorted by name without regard to case, as the system
// keeps its own, each ended by a NUL, and the block by one more.
std::wstring environment_block(const std::vector<std::string>& entries) {
  std::vector<std::wstring> wide;
  for (const std::string& entry : entries) wide.push_back(wide_from_utf8(entry));
  std::stable_sort(wide.begin(), wide.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(name_length(a)), b.c_str(),
                                static_cast<int>(name_length(b)), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : wide) block.append(entry).push_back(L'\0');
  if (wide.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }

  std::expected<LPPROC_THREAD_ATTRIBUTE_LIST, int> make() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return last_error();
    ready_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return last_error();
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool ready_ = false;
};

std::expected<UniqueHandle, int> make_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) return last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return last_error();
  return job;
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
    entries.push_back(utf8_from_wide(entry));
  FreeEnvironmentStringsW(block);
  return entries;
}

namespace detail {

std::expected<StartedChild, int> start_child(const std::string& program, const std::vector<std::string>& arguments,
                                             const SpawnOptions& options) {
  const auto resolved = resolve_program(program);
  if (!resolved) return std::unexpected(resolved.error());
  for (const std::string& argument : arguments)
    if (argument.find('\0') != std::string::npos) return std::unexpected(win32_error(ERROR_INVALID_PARAMETER));
  std::wstring line = command_line(*resolved, arguments);

  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto input = open_null_input();
  if (!input) return std::unexpected(input.error());
  auto job = make_job();
  if (!job) return std::unexpected(job.error());

  AttributeList attributes({input->get(), out->write.get(), err->write.get()});
  auto list = attributes.make();
  if (!list) return std::unexpected(list.error());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input->get();
  startup.StartupInfo.hStdOutput = out->write.get();
  startup.StartupInfo.hStdError = err->write.get();
  startup.lpAttributeList = *list;
  PROCESS_INFORMATION info{};
  // Suspended until it is in its job, so that nothing it starts can escape the job.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  std::wstring environment;
  if (options.environment) environment = environment_block(*options.environment);
  const wchar_t* folder = options.working_folder.empty() ? nullptr : options.working_folder.c_str();
  if (!CreateProcessW(resolved->c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      options.environment ? environment.data() : nullptr, folder, &startup.StartupInfo, &info))
    return last_error();
  auto state = std::make_shared<SystemChild>(SystemChild{UniqueHandle(info.hProcess), std::move(*job)});
  const UniqueHandle thread(info.hThread);
  if (!AssignProcessToJobObject(state->job.get(), state->process.get())) {
    const DWORD error = GetLastError();
    TerminateProcess(state->process.get(), stopped_exit_code);
    return std::unexpected(win32_error(error));
  }
  ResumeThread(thread.get());
  // The write ends close here, so each read ends when the tool and its children are done.
  return StartedChild{std::move(state), std::make_unique<HandlePipe>(std::move(out->read)),
                      std::make_unique<HandlePipe>(std::move(err->read))};
}

std::expected<int, int> wait_for_child(SystemChild& child) {
  if (WaitForSingleObject(child.process.get(), INFINITE) != WAIT_OBJECT_0) return last_error();
  DWORD code = 0;
  if (!GetExitCodeProcess(child.process.get(), &code)) return last_error();
  return static_cast<int>(code);
}

bool child_stopped(SystemChild& child) { return has_ended(child); }

void stop_children(const std::vector<std::shared_ptr<SystemChild>>& children, std::chrono::milliseconds grace) {
  stop_all(children, grace);
}

}  // namespace detail
}  // namespace velmora
