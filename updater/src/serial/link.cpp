/*
 * Turns the text naming a port into an address and opens the link behind it. parse_link_address()
 * only splits and checks the text; open_link() takes its result and either passes a network
 * address on to open_network_link() or wraps a local serial line in SerialPortLink. That wrapper
 * forwards calls to the line it owns, and remembers the port name and speed so that reopen() can
 * replace the line after a chip reset.
 */
#include "serial/link.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include "platform/serial_line.hpp"
#include "platform/text.hpp"
#include "serial/link_network.hpp"

namespace velmora {
namespace {

// A local port, through the platform's serial line.
class SerialPortLink final : public Link {
 public:
  // The line is asked for its abilities before it is moved away. Members are initialised in
  // declaration order, so line_ has to stay declared after can_reset_ and lines_together_.
  SerialPortLink(std::string port, std::uint32_t baud, SerialLine line)
      : port_(std::move(port)),
        baud_(baud),
        can_reset_(line.can_reset()),
        lines_together_(line.lines_together()),
        line_(std::move(line)) {}

  std::expected<std::size_t, int> read(std::uint8_t* out, std::size_t size,
                                       std::chrono::milliseconds timeout) override {
    if (!line_) return std::unexpected(gone_);
    return line_->read(out, size, timeout);
  }
  std::expected<void, int> write(const std::uint8_t* data, std::size_t size) override {
    if (!line_) return std::unexpected(gone_);
    return line_->write(data, size);
  }
  std::expected<void, int> set_baud(std::uint32_t baud) override {
    if (!line_) return std::unexpected(gone_);
    auto set = line_->set_baud(baud);
    // Kept only on success, so reopen() returns to the last speed the line accepted.
    if (set) baud_ = baud;
    return set;
  }
  std::expected<void, int> set_dtr(bool on) override {
    if (!line_) return std::unexpected(gone_);
    return line_->set_dtr(on);
  }
  std::expected<void, int> set_rts(bool on) override {
    if (!line_) return std::unexpected(gone_);
    return line_->set_rts(on);
  }
  std::expected<void, int> set_lines(bool dtr, bool rts) override {
    if (!line_) return std::unexpected(gone_);
    return line_->set_lines(dtr, rts);
  }
  bool can_reset() const override { return can_reset_; }
  bool lines_together() const override { return lines_together_; }
  void discard_input() override {
    if (line_) line_->discard_input();
  }

  std::expected<void, int> reopen(std::chrono::milliseconds within) override {
    // The old line is dropped before the first try, so this object no longer holds the port when
    // it is opened again.
    line_.reset();
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
      // The device node comes back some time after the chip has reset.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto line = open_serial_line(port_, baud_);
      if (line) {
        line_ = std::move(*line);
        return {};
      }
      // Checked after a try, so even a `within` of zero gets one. With 250 ms and tries that fail
      // quickly, they come at about 100, 200 and 300 ms; the last error is kept for later calls.
      if (std::chrono::steady_clock::now() >= deadline) {
        gone_ = line.error();
        return std::unexpected(gone_);
      }
    }
  }

 private:
  std::string port_;
  std::uint32_t baud_;
  // Both are copied at construction so that they can still be answered while line_ is empty.
  bool can_reset_;
  bool lines_together_;
  // Nothing once a reopen found no port: every call then fails as the reopen did.
  std::optional<SerialLine> line_;
  int gone_ = 0;
};

}  // namespace

std::expected<LinkAddress, std::string> parse_link_address(std::string_view port) {
  LinkAddress address;
  address.text = std::string(port);
  // Schemes, as in any URL, in any letter case.
  const std::string scheme = text::to_lower(port.substr(0, std::min<std::size_t>(port.size(), 10)));
  std::string_view rest;
  if (scheme.starts_with("rfc2217://")) {
    address.kind = LinkKind::rfc2217;
    rest = port.substr(10);
  } else if (scheme.starts_with("socket://")) {
    address.kind = LinkKind::socket;
    rest = port.substr(9);
  } else if (const std::size_t sep = port.find("://"); sep != std::string_view::npos && sep > 0 &&
                                                          port.find('/') == sep + 1) {
    // Any other scheme ("tcp://", "telnet://") names something no link here opens: a device of
    // that name would never be found, and "not connected" would send the user looking for a board.
    return std::unexpected("not a port this app can open; use rfc2217://host:port or socket://host:port");
  } else {
    // Plain names such as "COM7" end here, and so do paths whose first slash comes before a "://".
    // Nothing is checked until the port is opened.
    address.port = std::string(port);
    return address;
  }
  // host:port, the host possibly in brackets ([::1]:4000); options after a "?" are not taken.
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || rest.find_first_of("/?") != std::string_view::npos)
    return std::unexpected("expected " + std::string(port.substr(0, port.size() - rest.size())) + "host:port");
  // The last colon is the separator, so "[::1]:4000" splits into "[::1]" and "4000", and the host
  // becomes "::1".
  std::string_view host = rest.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::unexpected("the address has no host");
  const std::string_view number = rest.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole text must be consumed: "80x" stops early, an empty text or a sign is no number, and
  // 70000 parses but is out of range.
  if (ec != std::errc{} || end != number.data() + number.size() || value == 0 || value > 65535)
    return std::unexpected("\"" + std::string(number) + "\" is not a TCP port number (1 to 65535)");
  address.port = std::string(host);
  address.tcp_port = static_cast<std::uint16_t>(value);
  return address;
}

std::expected<std::unique_ptr<Link>, int> open_link(const LinkAddress& address, std::uint32_t baud) {
  switch (address.kind) {
    case LinkKind::rfc2217:
    case LinkKind::socket:
      return open_network_link(address, baud);
    case LinkKind::serial:
      break;
  }
  auto line = open_serial_line(address.port, baud);
  if (!line) return std::unexpected(line.error());
  return std::make_unique<SerialPortLink>(address.port, baud, std::move(*line));
}

}  // namespace velmora
