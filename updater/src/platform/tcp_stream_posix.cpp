/*
 * Reaches a host over TCP with POSIX sockets and moves bytes with poll, recv and send.
 * connect_tcp() resolves the host and tries its addresses in turn; the first socket that connects
 * goes to a System, which owns the descriptor from then on. TcpStream forwards its calls to that
 * System through a unique_ptr, so a moved-from stream has none and must not be read or written.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/tcp_stream.hpp"
#include "platform/wait_posix.hpp"

namespace velmora {
namespace {

// A connect that gives up after `timeout` rather than the system's minutes.
std::expected<void, int> connect_within(int fd, const addrinfo& address, std::chrono::milliseconds timeout) {
  // Only the connect runs non-blocking. Success puts the saved flags back, since write() counts on
  // a send that blocks; after a failure connect_tcp() closes the socket, so its flags no longer
  // matter.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno);
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return std::unexpected(ETIMEDOUT);
    if (ready < 0) return std::unexpected(errno);
    // Writable says only that the attempt has ended. SO_ERROR says how: 0 for connected, or for
    // instance ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return std::unexpected(error);
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

}  // namespace

struct TcpStream::System {
  explicit System(int fd) : fd_(fd) {}
  ~System() { ::close(fd_); }
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  std::expected<std::size_t, int> read(std::uint8_t* out, std::size_t size, std::chrono::milliseconds timeout) {
    const auto ready = detail::wait_readable(fd_, timeout);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return 0;
    ssize_t n = 0;
    do n = ::recv(fd_, out, size, 0);
    while (n < 0 && errno == EINTR);
    // recv returns 0 for an orderly close by the far end. Passed on, it would look like a timeout,
    // which is what 0 means to the caller.
    if (n == 0) return std::unexpected(ECONNRESET);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }

  std::expected<void, int> write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; the SIGPIPE sent otherwise
      // ends the process by default. send may take only part: with 60 of 100 bytes taken, the next
      // round sends 40 from data + 60.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno);
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

// Defined here and not in the header because unique_ptr can delete a System only where that type
// is complete.
TcpStream::TcpStream(std::unique_ptr<System> system) : system_(std::move(system)) {}
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;
TcpStream::~TcpStream() = default;

std::expected<std::size_t, int> TcpStream::read(std::uint8_t* out, std::size_t size,
                                                std::chrono::milliseconds timeout) {
  return system_->read(out, size, timeout);
}
std::expected<void, int> TcpStream::write(const std::uint8_t* data, std::size_t size) {
  return system_->write(data, size);
}

int host_not_found_error() { return 1 << 20; }

std::expected<TcpStream, int> connect_tcp(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return std::unexpected(host_not_found_error());
  // Overwritten by each failed attempt, so the caller learns why the last address failed.
  int last = ECONNREFUSED;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    if (auto ok = connect_within(fd, *a, timeout); !ok) {
      last = ok.error();
      ::close(fd);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::freeaddrinfo(found);
    return TcpStream(std::make_unique<TcpStream::System>(fd));
  }
  ::freeaddrinfo(found);
  return std::unexpected(last);
}

int connection_closed_error() { return ECONNRESET; }

}  // namespace velmora
