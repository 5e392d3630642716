// The port check from the file system alone: stat and access for the node, /proc/tty/drivers for
// what kind of terminal it is, /proc for the processes holding it. The port itself is never
// opened.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include "serial/port_check.hpp"

namespace velmora {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

PortProblem problem(PortProblem::Kind kind) {
  PortProblem found;
  found.kind = kind;
  return found;
}

std::string group_name(gid_t gid) {
  std::string buffer(1024, '\0');
  group entry{};
  group* found = nullptr;
  while (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  return found != nullptr ? std::string(found->gr_name) : std::to_string(gid);
}

std::optional<long> process_id(std::string_view name) {
  long pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string program_name(long pid) {
  std::string name;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, name);
  return name.empty() ? "another program" : name;
}

// The target of an open file's link, read without touching the file itself.
std::optional<std::string> link_text(int dir, const char* name) {
  char target[PATH_MAX];
  const ssize_t n = readlinkat(dir, name, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

// True when one of the process's open files is the device `rdev`. Only files that name a device
// node are looked at: asking for the attributes of any other file would wait as long as its file
// system does, forever on a dead network mount. A process of another user cannot be looked into
// without privileges; it counts as not holding the port.
bool holds_device(long pid, dev_t rdev, const std::string& node) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  Dir dir(opendir(fds.c_str()));
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    const auto target = link_text(dirfd(dir.get()), entry->d_name);
    if (!target || !(target->starts_with("/dev/") || *target == node)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir.get()), entry->d_name, &st, 0) != 0) continue;
    if (S_ISCHR(st.st_mode) && st.st_rdev == rdev) return true;
  }
  return false;
}

std::optional<PortProblem> find_holder(dev_t rdev, const std::string& node) {
  Dir proc(opendir("/proc"));
  if (!proc) return std::nullopt;
  const long self = static_cast<long>(getpid());
  while (const dirent* entry = readdir(proc.get())) {
    const auto pid = process_id(entry->d_name);
    if (!pid || *pid == self || !holds_device(*pid, rdev, node)) continue;
    PortProblem busy = problem(PortProblem::Kind::busy);
    busy.pid = *pid;
    busy.program = program_name(*pid);
    return busy;
  }
  return std::nullopt;
}

std::optional<unsigned> number_in(std::string_view text, std::size_t& at) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  at = static_cast<std::size_t>(end - text.data());
  return value;
}

// One line of /proc/tty/drivers, "usbserial  /dev/ttyUSB  188 0-511 serial": the last three
// fields are the major number, the minor number or range, and the driver's type.
struct TtyDriver {
  unsigned major = 0;
  unsigned first_minor = 0;
  unsigned last_minor = 0;
  std::string type;
};

std::optional<TtyDriver> parse_tty_driver(const std::string& line) {
  std::istringstream fields(line);
  std::vector<std::string> words;
  for (std::string word; fields >> word;) words.push_back(word);
  if (words.size() < 4) return std::nullopt;
  TtyDriver driver;
  driver.type = words.back();
  std::size_t at = 0;
  const auto major_number = number_in(words[words.size() - 3], at);
  const std::string_view minors = words[words.size() - 2];
  at = 0;
  const auto first = number_in(minors, at);
  if (!major_number || !first) return std::nullopt;
  std::optional<unsigned> last = first;
  if (at < minors.size() && minors[at] == '-') last = number_in(minors, ++at);
  if (!last || at != minors.size()) return std::nullopt;
  driver.major = *major_number;
  driver.first_minor = *first;
  driver.last_minor = *last;
  return driver;
}

// True when the kernel's terminal driver for `rdev` drives a serial line: a UART, a USB or
// Bluetooth serial port, or the follower side of a pseudo-terminal (as socat makes for a board
// on the network). Consoles, /dev/tty and devices that are no terminal at all (/dev/null) are
// not. When the driver list cannot be read, nothing is refused.
bool is_serial_line(dev_t rdev) {
  std::ifstream drivers("/proc/tty/drivers");
  if (!drivers) return true;
  for (std::string line; std::getline(drivers, line);) {
    const auto driver = parse_tty_driver(line);
    if (!driver || driver->major != major(rdev)) continue;
    if (minor(rdev) < driver->first_minor || minor(rdev) > driver->last_minor) continue;
    return driver->type == "serial" || driver->type == "pty:slave";
  }
  return false;
}

}  // namespace

std::optional<PortProblem> find_port_problem(const std::string& port) {
  // Only device paths: the tool also takes addresses such as rfc2217://host:4000, and a name
  // with blanks around it is handed on as it is.
  if (!port.starts_with('/')) return std::nullopt;
  struct stat st {};
  if (stat(port.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return problem(PortProblem::Kind::missing);
    return std::nullopt;
  }
  if (!S_ISCHR(st.st_mode)) return std::nullopt;
  if (!is_serial_line(st.st_rdev)) return problem(PortProblem::Kind::not_serial);
  if (faccessat(AT_FDCWD, port.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES) {
    PortProblem denied = problem(PortProblem::Kind::no_access);
    denied.group = group_name(st.st_gid);
    denied.group_grants = st.st_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    return denied;
  }
  // A node outside /dev is recognised under its own resolved name.
  std::error_code ec;
  const std::string node = std::filesystem::canonical(port, ec).string();
  return find_holder(st.st_rdev, ec ? port : node);
}

std::string port_identity(const std::string& port) {
  struct stat st {};
  // Two nodes of one device (a second node, a bind mount, a by-id link) are one board.
  if (stat(port.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
    return "device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(port, ec);
  return ec ? port : resolved.string();
}

std::vector<PortlessAdapter> scan_portless_adapters() { return scan_portless_adapters_in("/sys"); }

}  // namespace velmora
