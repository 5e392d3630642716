#pragma once
// Waiting for a descriptor to have bytes to read, shared by the POSIX serial line and TCP stream.

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <expected>

namespace velmora::detail {

// True once `fd` is readable (or hung up), false when `timeout` passed first; the system error
// number when waiting fails. An interrupted wait is resumed.
inline std::expected<bool, int> wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::unexpected(errno);
  return ready > 0;
}

}  // namespace velmora::detail
