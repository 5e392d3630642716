/*
 * Carries a board's bytes over TCP, either untouched or wrapped in Telnet with RFC 2217 commands
 * for speed and modem lines. open_network_link() connects, then start() must run before the link
 * is handed out, as it makes the Telnet offers and sets up the port. Incoming bytes pass through
 * the Decoder into pending_, from which read() serves its caller; outgoing data is escaped, and
 * commands are framed by rfc2217::command(). The flag telnet_ picks the mode for the life of the
 * link, and on a plain socket the control calls succeed without sending anything.
 */
#include "serial/link_network.hpp"

#include <algorithm>
#include <array>

#include "platform/tcp_stream.hpp"

namespace velmora {
namespace rfc2217 {

// state_ and verb_ outlive the call, so a sequence cut between two reads, such as 255 at the end
// of one and 253 at the start of the next, is decoded as if it had come whole.
void Decoder::feed(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& data,
                   std::vector<std::uint8_t>& reply) {
  for (std::uint8_t b : raw) {
    switch (state_) {
      case State::data:
        if (b == iac)
          state_ = State::command;
        else
          data.push_back(b);
        break;
      case State::command:
        // Commands of two bytes end here, so data is the default next state; only the option verbs
        // and sb override it below. A doubled 255 is one data byte: 65 255 255 66 yields 65 255
        // 66.
        state_ = State::data;
        if (b == iac) data.push_back(b);
        if (b == will || b == wont || b == do_ || b == dont) {
          verb_ = b;
          state_ = State::option;
        }
        if (b == sb) state_ = State::subnegotiation;
        break;
      case State::option:
        // We offered what we take when we connected; anything else the server asks is refused,
        // and refusals are never answered, so negotiation cannot loop.
        if (verb_ == do_ && b != com_port && b != binary && b != suppress_go_ahead)
          reply.insert(reply.end(), {iac, wont, b});
        if (verb_ == will && b != binary && b != suppress_go_ahead) reply.insert(reply.end(), {iac, dont, b});
        state_ = State::data;
        break;
      case State::subnegotiation:
        // The server's answers and notices (line and modem state) change nothing here.
        if (b == iac) state_ = State::subnegotiation_command;
        break;
      case State::subnegotiation_command:
        // Only 255 240 ends the block. A doubled 255 inside it returns to the block, so in 255 255
        // 240 the 240 is still content and does not end it early.
        state_ = b == se ? State::data : State::subnegotiation;
        break;
    }
  }
}

std::vector<std::uint8_t> escape(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  // Room for a few doubled bytes; data with more of them still fits, as the vector grows.
  out.reserve(data.size() + data.size() / 64);
  for (std::uint8_t b : data) {
    out.push_back(b);
    if (b == iac) out.push_back(iac);
  }
  return out;
}

// Only the value is escaped, since the framing bytes must stay single. A data size of 8 becomes
// 255 250 44 2 8 255 240.
std::vector<std::uint8_t> command(std::uint8_t which, std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> out = {iac, sb, com_port, which};
  const auto escaped = escape(value);
  out.insert(out.end(), escaped.begin(), escaped.end());
  out.insert(out.end(), {iac, se});
  return out;
}

}  // namespace rfc2217

namespace {

using namespace std::chrono_literals;

class NetworkLink final : public Link {
 public:
  NetworkLink(TcpStream stream, bool telnet) : stream_(std::move(stream)), telnet_(telnet) {}

  // The offers go out before the first command, because the COM port commands belong to an option
  // that has to be offered first. Success means that everything was sent; no answer is waited for.
  // A plain socket gets nothing, as any byte would reach the board as data.
  std::expected<void, int> start(std::uint32_t baud) {
    if (!telnet_) return {};
    using namespace rfc2217;
    const std::vector<std::uint8_t> offer = {iac, will, com_port,         iac, will, binary,
                                             iac, do_,  binary,           iac, will, suppress_go_ahead,
                                             iac, do_,  suppress_go_ahead};
    if (auto sent = stream_.write(offer.data(), offer.size()); !sent) return sent;
    // Eight data bits, no parity and one stop bit, set before the speed. The first failed send
    // ends the setup.
    for (auto [which, value] :
         {std::pair{set_datasize, std::uint8_t{8}}, {set_parity, std::uint8_t{1}}, {set_stopsize, std::uint8_t{1}}})
      if (auto sent = send_command(which, {&value, 1}); !sent) return sent;
    if (auto set = set_baud(baud); !set) return set;
    return set_lines(false, false);
  }

  std::expected<std::size_t, int> read(std::uint8_t* out, std::size_t size,
                                       std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A read may bring only Telnet commands and leave pending_ empty, so the loop waits again for
    // the time that is left: with a 100 ms timeout and a notice after 30 ms, the next wait is
    // about 70 ms. Bytes already pending are returned without touching the stream.
    while (pending_.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::array<std::uint8_t, 4096> raw{};
      // Once the deadline has passed `left` is negative; the clamp turns that into a read that
      // does not wait.
      auto n = stream_.read(raw.data(), raw.size(), std::max(left, 0ms));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return 0;
      if (!telnet_) {
        pending_.insert(pending_.end(), raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(*n));
        continue;
      }
      std::vector<std::uint8_t> reply;
      decoder_.feed({raw.data(), *n}, pending_, reply);
      // Refusals are sent from inside read(), so a read can also fail with a write error.
      if (!reply.empty())
        if (auto sent = stream_.write(reply.data(), reply.size()); !sent) return std::unexpected(sent.error());
    }
    // What does not fit into `out` stays pending, in order, for the next call.
    const std::size_t n = std::min(size, pending_.size());
    std::copy_n(pending_.begin(), n, out);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  std::expected<void, int> write(const std::uint8_t* data, std::size_t size) override {
    if (!telnet_) return stream_.write(data, size);
    const auto escaped = rfc2217::escape({data, size});
    return stream_.write(escaped.data(), escaped.size());
  }

  std::expected<void, int> set_baud(std::uint32_t baud) override {
    // The speed travels as four bytes, highest first: 115200 is sent as 0, 1, 194, 0.
    const std::array<std::uint8_t, 4> value = {static_cast<std::uint8_t>(baud >> 24),
                                               static_cast<std::uint8_t>(baud >> 16),
                                               static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
    return send_command(rfc2217::set_baudrate, value);
  }
  std::expected<void, int> set_dtr(bool on) override { return control(on ? rfc2217::dtr_on : rfc2217::dtr_off); }
  std::expected<void, int> set_rts(bool on) override { return control(on ? rfc2217::rts_on : rfc2217::rts_off); }
  // Two separate commands, so the board can see DTR change before RTS. When the first fails, RTS
  // is left alone.
  std::expected<void, int> set_lines(bool dtr, bool rts) override {
    if (auto set = set_dtr(dtr); !set) return set;
    return set_rts(rts);
  }
  bool can_reset() const override { return telnet_; }
  bool lines_together() const override { return false; }
  void discard_input() override {
    pending_.clear();
    // The server's own buffer too, where it keeps one.
    const std::uint8_t receive_buffer = 1;
    // The decoder's state is kept, since the rest of a half-received command may still arrive. A
    // failed send is dropped because this method has no result.
    if (telnet_) (void)send_command(rfc2217::purge_data, {&receive_buffer, 1});
  }
  std::expected<void, int> reopen(std::chrono::milliseconds) override { return {}; }

 private:
  std::expected<void, int> control(std::uint8_t value) {
    if (!telnet_) return {};
    return send_command(rfc2217::set_control, {&value, 1});
  }
  // This check keeps command bytes off a plain socket for every caller, set_baud() included.
  std::expected<void, int> send_command(std::uint8_t which, std::span<const std::uint8_t> value) {
    if (!telnet_) return {};
    const auto bytes = rfc2217::command(which, value);
    return stream_.write(bytes.data(), bytes.size());
  }

  TcpStream stream_;
  bool telnet_;
  rfc2217::Decoder decoder_;
  // Decoded data not yet handed to a caller.
  std::vector<std::uint8_t> pending_;
};

}  // namespace

std::expected<std::unique_ptr<Link>, int> open_network_link(const LinkAddress& address, std::uint32_t baud) {
  auto stream = connect_tcp(address.port, address.tcp_port, 5s);
  if (!stream) return std::unexpected(stream.error());
  auto link = std::make_unique<NetworkLink>(std::move(*stream), address.kind == LinkKind::rfc2217);
  // On failure the link is destroyed on return, and the stream it owns goes with it.
  if (auto started = link->start(baud); !started) return std::unexpected(started.error());
  return link;
}

}  // namespace velmora
