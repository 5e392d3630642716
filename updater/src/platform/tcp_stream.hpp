#pragma once
// A TCP connection to a network serial server (RFC 2217 or a plain socket). One type whose calls
// each system defines in its own source (tcp_stream_posix.cpp, tcp_stream_win.cpp). Failures
// are the system error number, which os_error_text() words. Not thread-safe: one owner at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace velmora {

class TcpStream {
 public:
  struct System;  // the connection as its system keeps it; defined by each system's source

  explicit TcpStream(std::unique_ptr<System> system);
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;
  ~TcpStream();  // closes the connection

  // Waits at most `timeout` and reads what has come, up to `size`: 0 when nothing came. A
  // connection the far end closed fails with connection_closed_error().
  std::expected<std::size_t, int> read(std::uint8_t* out, std::size_t size, std::chrono::milliseconds timeout);
  std::expected<void, int> write(const std::uint8_t* data, std::size_t size);

 private:
  std::unique_ptr<System> system_;
};

// Connects to `host` (a name or an address) and `port`, giving up after `timeout`. Small writes
// go out at once (no Nagle delay): the caller writes whole frames.
std::expected<TcpStream, int> connect_tcp(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds timeout);

// The error connect_tcp() fails with when `host` names no host this computer can find: no
// system number says that (POSIX: a number beyond errno's; Windows: WSAHOST_NOT_FOUND).
int host_not_found_error();

// The error a closed connection reads as (ECONNRESET, WSAECONNRESET on Windows).
int connection_closed_error();

}  // namespace velmora
