/*
 * Plays a FUSE file system just long enough for a forked child to open its one file, then leaves
 * later requests unread. The constructor starts the answering thread before the fork, because the
 * child's open blocks until that thread replies. The child reports over one pipe, and the parent
 * stops the thread through another and joins it. Releasing closes the connection first and ends
 * the child after, and is also the way out when the child fails.
 */
#include "stalled_mount.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace velmora::testing {
namespace {

constexpr std::uint64_t kStalledNode = 2;

fuse_attr attributes_of(std::uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
  attr.blksize = 4096;
  return attr;
}

// The holder, in the forked child: only system calls until it waits, as the parent has threads.
[[noreturn]] void hold(int fuse, const char* mount_point, const char* options, const char* stalled,
                       const std::vector<const char*>& also_open, int ready) {
  if (::unshare(CLONE_NEWNS) != 0) _exit(10);
  // Marks the copied mounts private; where they are shared, the mount below would otherwise show
  // up in the parent's namespace too.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
  // The connection is passed by descriptor number in `options`, which fork keeps valid here. The
  // child's own copy is closed right after, so that the parent's close can be the last one and
  // abort the connection.
  if (::mount("velmora-stall", mount_point, "fuse", MS_NOSUID | MS_NODEV, options) != 0) _exit(12);
  ::close(fuse);
  if (::open(stalled, O_RDONLY) < 0) _exit(13);
  for (const char* path : also_open)
    if (::open(path, O_RDWR | O_NOCTTY) < 0) _exit(14);
  // Sent only after every open has succeeded, so the parent does not stall the file system while
  // an open still needs answers.
  if (::write(ready, "1", 1) != 1) _exit(15);
  for (;;) ::pause();
}

}  // namespace

std::optional<std::string> StalledMount::unavailable() {
  if (::geteuid() != 0) return "mounting the stalled file system needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  std::ifstream filesystems("/proc/filesystems");
  for (std::string line; std::getline(filesystems, line);)
    if (line.ends_with("\tfuse")) return std::nullopt;
  return "the kernel has no FUSE";
}

StalledMount::StalledMount(const std::string& mount_point, const std::vector<std::string>& also_open)
    : mount_point_(mount_point) {
  fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("cannot open /dev/fuse");
  server_ = std::thread([this] { serve(); });

  // `rootmode` is octal: 40000 is the directory type, S_IFDIR.
  const std::string options = "fd=" + std::to_string(fuse_) + ",rootmode=40000,user_id=0,group_id=0";
  const std::string stalled = stalled_path();
  // Filled before the fork, since allocating in the child could deadlock on a lock another thread
  // held.
  std::vector<const char*> paths;
  for (const auto& path : also_open) paths.push_back(path.c_str());
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  holder_ = ::fork();
  if (holder_ == 0) hold(fuse_, mount_point_.c_str(), options.c_str(), stalled.c_str(), paths, ready[1]);
  ::close(ready[1]);
  char byte = 0;
  // The parent's write end is closed by now, so a child that exits early gives end of file here,
  // not an endless wait.
  const bool held = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  // The file is open: from now on nothing is answered.
  const char stop = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &stop, 1);
  server_.join();
  if (!held) {
    int status = 0;
    ::waitpid(holder_, &status, 0);
    // Already reaped, so release() must not signal this pid, which may be reused.
    holder_ = -1;
    // The destructor does not run when a constructor throws, so the descriptors are closed here.
    // The exit status names the step: 12 means the mount was refused.
    release();
    throw std::runtime_error("the holder failed at step " + std::to_string(WEXITSTATUS(status)));
  }
}

StalledMount::~StalledMount() { release(); }

void StalledMount::release() {
  if (server_.joinable()) {
    const char stop = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &stop, 1);
    server_.join();
  }
  // The last handle of the connection closed aborts it: whoever waits gets an error.
  if (fuse_ >= 0) ::close(fuse_);
  fuse_ = -1;
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
    holder_ = -1;
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool StalledMount::someone_waits(std::chrono::milliseconds limit) const {
  if (fuse_ < 0) return false;
  pollfd fd{fuse_, POLLIN, 0};
  // The request is polled for, not read, so it stays queued and a later call sees it again.
  return ::poll(&fd, 1, static_cast<int>(limit.count())) == 1 && (fd.revents & POLLIN) != 0;
}

void StalledMount::serve() {
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fuse_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;  // stalled: later requests stay unread
    if ((fds[1].revents & POLLIN) == 0) continue;
    const ssize_t n = ::read(fuse_, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;  // ENOENT: a request withdrawn
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
    answer(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Just enough of the protocol for a lookup and an open of the one file.
void StalledMount::answer(const char* request, std::size_t size) {
  fuse_in_header in{};
  std::memcpy(&in, request, sizeof in);
  const char* body = request + sizeof in;
  // `error` is zero or a negated errno, `unique` ties the reply to its request, and the length
  // includes the header.
  const auto reply = [&](int error, const void* out, std::size_t out_size) {
    std::vector<char> bytes(sizeof(fuse_out_header) + out_size);
    const fuse_out_header header{static_cast<std::uint32_t>(bytes.size()), error, in.unique};
    std::memcpy(bytes.data(), &header, sizeof header);
    if (out_size > 0) std::memcpy(bytes.data() + sizeof header, out, out_size);
    [[maybe_unused]] auto n = ::write(fuse_, bytes.data(), bytes.size());
  };
  switch (in.opcode) {
    case FUSE_INIT: {
      fuse_init_in init{};
      // The body's length depends on the kernel, so no more is copied than arrived; missing fields
      // stay zero.
      std::memcpy(&init, body, std::min(sizeof init, size - sizeof in));
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_readahead = init.max_readahead;
      out.max_write = 4096;
      return reply(0, &out, sizeof out);
    }
    case FUSE_LOOKUP: {
      if (in.nodeid != FUSE_ROOT_ID || std::strcmp(body, "stalled") != 0) return reply(-ENOENT, nullptr, 0);
      fuse_entry_out out{};
      out.nodeid = kStalledNode;
      out.generation = 1;
      // The name stays cached for an hour while attributes expire at once, so a later stat sends
      // FUSE_GETATTR, the request that then gets stuck.
      out.entry_valid = 3600;
      out.attr_valid = 0;  // every stat asks again
      out.attr = attributes_of(kStalledNode);
      return reply(0, &out, sizeof out);
    }
    case FUSE_GETATTR: {
      fuse_attr_out out{};
      out.attr = attributes_of(in.nodeid);
      return reply(0, &out, sizeof out);
    }
    case FUSE_OPEN: {
      fuse_open_out out{};
      out.fh = 1;
      return reply(0, &out, sizeof out);
    }
    case FUSE_FLUSH:
    case FUSE_RELEASE:
      return reply(0, nullptr, 0);
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
      return;  // these take no answer
    default:
      return reply(-ENOSYS, nullptr, 0);
  }
}

}  // namespace velmora::testing
