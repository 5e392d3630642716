#pragma once
// A process holding a file open on a file system that has stopped answering, as a dead network
// mount or a stuck FUSE daemon looks to anyone who asks for that file's attributes: a stat of
// /proc/<holder>/fd/<n> waits until the file system is released.
//
// The file system is the test's own: a thread answers the kernel's FUSE requests over /dev/fuse
// until the holder has opened the file, then reads none. It is mounted in a mount namespace of
// the holder's own, so no path outside the holder leads to it and it ends with the holder.
// Needs root (to mount) and /dev/fuse.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class StalledMount {
 public:
  // Why the fixture cannot be made on this machine, or nothing.
  static std::optional<std::string> unavailable();

  // Mounts the file system at `mount_point` (an existing folder) in the holder's namespace. The
  // holder opens `mount_point`/stalled, then every path of `also_open` for reading and writing, so
  // the stalled file has the lowest descriptor of them, and waits. Throws when a step fails.
  StalledMount(const std::string& mount_point, const std::vector<std::string>& also_open);
  ~StalledMount();
  StalledMount(const StalledMount&) = delete;
  StalledMount& operator=(const StalledMount&) = delete;

  pid_t holder() const { return holder_; }
  std::string stalled_path() const { return mount_point_ + "/stalled"; }

  // Waits up to `limit` for a request that nobody will answer: someone is stuck on the file.
  bool someone_waits(std::chrono::milliseconds limit) const;

  // Ends the file system: every request waiting on it fails at once. Then ends the holder.
  void release();

 private:
  void serve();
  void answer(const char* request, std::size_t size);

  std::string mount_point_;
  int fuse_ = -1;
  int wake_[2] = {-1, -1};
  pid_t holder_ = -1;
  std::thread server_;
};

}  // namespace velmora::testing
