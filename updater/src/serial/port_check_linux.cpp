// The port check from the file system alone: stat and access for the node, /proc for the
// processes holding it. The port itself is never opened.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <string_view>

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

// True when one of the process's open files is the device `rdev`. A process of another user
// cannot be looked into without privileges; it counts as not holding the port.
bool holds_device(long pid, dev_t rdev) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  Dir dir(opendir(fds.c_str()));
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.get())) {
    struct stat st {};
    if (entry->d_name[0] == '.' || fstatat(dirfd(dir.get()), entry->d_name, &st, 0) != 0) continue;
    if (S_ISCHR(st.st_mode) && st.st_rdev == rdev) return true;
  }
  return false;
}

std::optional<PortProblem> find_holder(dev_t rdev) {
  Dir proc(opendir("/proc"));
  if (!proc) return std::nullopt;
  const long self = static_cast<long>(getpid());
  while (const dirent* entry = readdir(proc.get())) {
    const auto pid = process_id(entry->d_name);
    if (!pid || *pid == self || !holds_device(*pid, rdev)) continue;
    PortProblem busy = problem(PortProblem::Kind::busy);
    busy.pid = *pid;
    busy.program = program_name(*pid);
    return busy;
  }
  return std::nullopt;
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
  if (faccessat(AT_FDCWD, port.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES) {
    PortProblem denied = problem(PortProblem::Kind::no_access);
    denied.group = group_name(st.st_gid);
    denied.group_grants = st.st_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    return denied;
  }
  return find_holder(st.st_rdev);
}

std::vector<PortlessAdapter> scan_portless_adapters() { return scan_portless_adapters_in("/sys"); }

}  // namespace velmora
