#pragma once
// The byte link between the built-in flashing engine and a board: a local serial port,
// "rfc2217://host:port" (a network serial server that carries the line speed and the modem
// lines, so resets reach the board) or "socket://host:port" (plain TCP: bytes only). Failures
// are system error numbers (os_error_text() words them). Not thread-safe: one owner at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

class Link {
 public:
  virtual ~Link() = default;

  // Waits at most `timeout`, then reads what has come, up to `size`: 0 when nothing came.
  // A link that broke (unplugged, connection closed) fails.
  virtual std::expected<std::size_t, int> read(std::uint8_t* out, std::size_t size,
                                               std::chrono::milliseconds timeout) = 0;
  virtual std::expected<void, int> write(const std::uint8_t* data, std::size_t size) = 0;
  virtual std::expected<void, int> set_baud(std::uint32_t baud) = 0;
  // true asserts a line. Nothing happens where the lines do not reach the board (can_reset()).
  virtual std::expected<void, int> set_dtr(bool on) = 0;
  virtual std::expected<void, int> set_rts(bool on) = 0;
  // Both in one step where lines_together(); elsewhere DTR, then RTS.
  virtual std::expected<void, int> set_lines(bool dtr, bool rts) = 0;
  // Whether DTR and RTS reach the board, so that a reset can put it into its loader.
  virtual bool can_reset() const = 0;
  // Whether both lines change in one step, which the tightest reset sequence needs.
  virtual bool lines_together() const = 0;
  virtual void discard_input() = 0;
  // Closes the port and opens it again, trying for up to `within`: a board's own USB port
  // vanishes and returns when the chip resets. Links that cannot vanish do nothing.
  virtual std::expected<void, int> reopen(std::chrono::milliseconds within) = 0;
};

enum class LinkKind { serial, rfc2217, socket };

struct LinkAddress {
  LinkKind kind = LinkKind::serial;
  std::string port;  // the local port's name, or the host of a network link
  std::uint16_t tcp_port = 0;
  std::string text;  // the whole address as the user gave it, for messages and the outside tool
};

// What a port text names, or why it is not a usable address ("rfc2217://host" without a port).
// Pure.
std::expected<LinkAddress, std::string> parse_link_address(std::string_view port);

// Opens the link at `baud` with both modem lines released. Fails with the system error number.
std::expected<std::unique_ptr<Link>, int> open_link(const LinkAddress& address, std::uint32_t baud);

}  // namespace velmora
