// Starting tools on Linux: posix_spawn with both output streams on pipes, each tool leading a
// process group of its own, and /proc to tell whether anything of a group still runs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process_system.hpp"

extern char** environ;

namespace velmora {

// What stopping a child needs to know of it, shared by the child and its launcher. The process
// id is reaped only under the lock, after `reaped` is set, so a stop never signals an id that
// the system may already have given to another process.
struct detail::SystemChild {
  explicit SystemChild(pid_t id) : pid(id) {}
  const pid_t pid;
  std::mutex lock;
  bool reaped = false;
};

namespace {

using ChildState = detail::SystemChild;

class FdPipe final : public OutputPipe {
 public:
  explicit FdPipe(int fd) : fd_(fd) {}
  FdPipe(const FdPipe&) = delete;
  FdPipe& operator=(const FdPipe&) = delete;
  ~FdPipe() override { ::close(fd_); }

  std::expected<std::size_t, int> read(char* buffer, std::size_t size) override {
    while (true) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

 private:
  int fd_;
};

bool has_ended(ChildState& child) {
  std::lock_guard guard(child.lock);
  if (child.reaped) return true;
  siginfo_t info{};
  // WNOWAIT leaves the ended child to be reaped by wait().
  return ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child.pid;
}

// Each child leads a process group of its own (its pid is the group id), so a tool that does its
// work in a process of its own, as wrapper scripts do, is stopped with it. A group id is not
// handed out again while any process of the group lives, so signalling the group stays safe
// after the leader has been reaped.
bool group_alive(const ChildState& child) { return ::kill(-child.pid, 0) == 0 || errno != ESRCH; }

// Whether the group has a process that has not ended. An ended leader that nobody has reaped yet
// still answers for the group, so the process table tells the rest apart.
bool group_has_live_member(pid_t group) {
  if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool live = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    if (!(rest >> state >> parent >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

// Ended for stopping purposes: the leader has ended and no process of its group still runs.
bool has_stopped(ChildState& child) {
  if (!has_ended(child)) return false;
  std::lock_guard guard(child.lock);
  return !group_has_live_member(child.pid);
}

void send(ChildState& child, int signo) {
  std::lock_guard guard(child.lock);
  if (group_alive(child)) ::kill(-child.pid, signo);
}

// SIGTERM to each group, then SIGKILL to those still present once the grace period is over.
void stop_all(const std::vector<std::shared_ptr<ChildState>>& children, std::chrono::milliseconds grace) {
  if (children.empty()) return;
  for (const auto& child : children) send(*child, grace.count() > 0 ? SIGTERM : SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  const auto all_ended = [&] {
    return std::all_of(children.begin(), children.end(), [](const auto& child) { return has_stopped(*child); });
  };
  while (!all_ended()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      for (const auto& child : children) send(*child, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct Pipe {
  int read = -1;
  int write = -1;
};

// Both ends close on exec, so a child started by another thread meanwhile inherits neither; the
// child's own copies on 1 and 2 are made by dup2, which clears the flag.
std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{fds[0], fds[1]};
}

void close_pipe(const Pipe& p) {
  ::close(p.read);
  ::close(p.write);
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The child starts with default signal handling and nothing blocked, whatever this thread has.
int start(pid_t& pid, const std::string& program, std::vector<char*>& argv, char** envp, const std::string& folder,
          const Pipe& out, const Pipe& err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  // Without its folder the child must not start at all.
  if (const int rc = folder.empty() ? 0 : posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()); rc != 0) {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  sigset_t none;
  sigset_t pipe_signal;
  sigemptyset(&none);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setpgroup(&attributes, 0);  // a group of its own, led by the child
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // glibc reports a failed exec here, with its errno, rather than as exit status 127.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// The child enters its folder before the program is looked for, so a relative path is made
// whole here, from this process's folder.
std::expected<std::string, int> program_to_start(const std::string& program, const SpawnOptions& options) {
  if (options.working_folder.empty() || program.find('/') == std::string::npos || program.front() == '/')
    return program;
  std::error_code ec;
  std::string whole = std::filesystem::absolute(program, ec).string();
  if (ec) return std::unexpected(ec.value());
  return whole;
}

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

namespace detail {

std::expected<StartedChild, int> start_child(const std::string& program, const std::vector<std::string>& arguments,
                                             const SpawnOptions& options) {
  auto path = program_to_start(program, options);
  if (!path) return std::unexpected(path.error());
  std::vector<std::string> args;
  args.reserve(arguments.size() + 1);
  args.push_back(std::move(*path));
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = pointers_to(args);
  std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers_to(environment);

  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) {
    close_pipe(*out);
    return std::unexpected(err.error());
  }
  pid_t pid = 0;
  const int rc = start(pid, args.front(), argv, options.environment ? envp.data() : environ,
                       options.working_folder.string(), *out, *err);
  ::close(out->write);
  ::close(err->write);
  if (rc != 0) {
    ::close(out->read);
    ::close(err->read);
    return std::unexpected(rc);
  }
  return StartedChild{std::make_shared<SystemChild>(pid), std::make_unique<FdPipe>(out->read),
                      std::make_unique<FdPipe>(err->read)};
}

std::expected<int, int> wait_for_child(SystemChild& child) {
  // Waits for the end without reaping, so that a stop in progress can still tell.
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return std::unexpected(errno);
  }
  std::lock_guard guard(child.lock);
  child.reaped = true;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(child.pid, &status, 0);
    if (r == child.pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      continue;  // stopped or continued: not the end yet
    }
    if (errno != EINTR) return std::unexpected(errno);
  }
}

bool child_stopped(SystemChild& child) { return has_stopped(child); }

void stop_children(const std::vector<std::shared_ptr<SystemChild>>& children, std::chrono::milliseconds grace) {
  stop_all(children, grace);
}

}  // namespace detail
}  // namespace velmora
