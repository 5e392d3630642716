// TCP on Windows: Winsock, started once for the process.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>

#include "platform/os_error.hpp"
#include "platform/tcp_stream.hpp"

namespace velmora {
namespace {

// Call it straight after the failing call, since a later Winsock call can replace the thread's
// last error.
std::unexpected<int> socket_error() {
  return std::unexpected(win32_error(static_cast<unsigned long>(WSAGetLastError())));
}

// call_once makes threads that connect at the same moment wait until the first has finished
// WSAStartup.
void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// FIONBIO is an unsigned constant beyond long's range; ioctlsocket takes it as long.
constexpr long kNonBlocking = static_cast<long>(FIONBIO);

// The socket is non-blocking for the connect alone, so that WSAPoll can bound the wait. Success
// makes it blocking again, as write() needs; after a failure connect_tcp() closes it.
std::expected<void, int> connect_within(SOCKET s, const addrinfo& address, std::chrono::milliseconds timeout) {
  u_long on = 1;
  ioctlsocket(s, kNonBlocking, &on);
  if (connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
    // WSAEWOULDBLOCK means the connect is under way, as EINPROGRESS does on POSIX; any other error
    // is final.
    if (WSAGetLastError() != WSAEWOULDBLOCK) return socket_error();
    WSAPOLLFD p{s, POLLWRNORM, 0};
    const int ready = WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
    if (ready == 0) return std::unexpected(win32_error(WSAETIMEDOUT));
    if (ready < 0) return socket_error();
    // The end of the wait does not yet mean success: SO_ERROR holds 0 for a connected socket, or
    // the reason the attempt failed.
    int error = 0;
    int length = sizeof error;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    if (error != 0) return std::unexpected(win32_error(static_cast<unsigned long>(error)));
  }
  u_long off = 0;
  ioctlsocket(s, kNonBlocking, &off);
  return {};
}

}  // namespace

// Closes its socket exactly once: it cannot be copied, and moving a TcpStream moves only the
// pointer to it.
struct TcpStream::System {
  explicit System(SOCKET s) : socket_(s) {}
  ~System() { closesocket(socket_); }
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  std::expected<std::size_t, int> read(std::uint8_t* out, std::size_t size, std::chrono::milliseconds timeout) {
    WSAPOLLFD p{socket_, POLLRDNORM, 0};
    const int ready = WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
    if (ready < 0) return socket_error();
    if (ready == 0) return 0;
    const int n = recv(socket_, reinterpret_cast<char*>(out), static_cast<int>(size), 0);
    // An orderly close has to become an error here, because 0 already tells the caller that
    // nothing came in time.
    if (n == 0) return std::unexpected(connection_closed_error());
    if (n < 0) return socket_error();
    return static_cast<std::size_t>(n);
  }

  std::expected<void, int> write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      // send may take fewer bytes than offered, so the loop moves on by n: with 60 of 100 taken,
      // the next call offers the last 40.
      const int n = send(socket_, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
      if (n < 0) return socket_error();
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  SOCKET socket_;
};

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

int host_not_found_error() { return win32_error(WSAHOST_NOT_FOUND); }

std::expected<TcpStream, int> connect_tcp(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds timeout) {
  // Has to come before getaddrinfo, which fails until Winsock has been started.
  start_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return std::unexpected(host_not_found_error());
  // The answer when no address connects; each failed attempt puts its own error here, so the last
  // one is reported.
  int last = win32_error(WSAECONNREFUSED);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      last = win32_error(static_cast<unsigned long>(WSAGetLastError()));
      continue;
    }
    if (auto ok = connect_within(s, *a, timeout); !ok) {
      last = ok.error();
      // No System owns the socket yet, so a failed attempt closes it by hand. Its error was stored
      // first, out of reach of what closesocket does to the thread's last error.
      closesocket(s);
      continue;
    }
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    freeaddrinfo(found);
    // From here the System closes the socket.
    return TcpStream(std::make_unique<TcpStream::System>(s));
  }
  freeaddrinfo(found);
  return std::unexpected(last);
}

int connection_closed_error() { return win32_error(WSAECONNRESET); }

}  // namespace velmora
