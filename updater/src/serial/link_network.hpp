#pragma once
// Links over TCP: RFC 2217 (Telnet with the COM port option, which carries the line speed and
// the modem lines) and a plain socket. See link.hpp.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "serial/link.hpp"

namespace velmora {

std::expected<std::unique_ptr<Link>, int> open_network_link(const LinkAddress& address, std::uint32_t baud);

namespace rfc2217 {

inline constexpr std::uint8_t iac = 255, dont = 254, do_ = 253, wont = 252, will = 251, sb = 250, se = 240;
inline constexpr std::uint8_t binary = 0, suppress_go_ahead = 3, com_port = 44;
// COM port option commands (client to server; the server answers with the command + 100).
inline constexpr std::uint8_t set_baudrate = 1, set_datasize = 2, set_parity = 3, set_stopsize = 4, set_control = 5,
                              purge_data = 12;
// Values of set_control.
inline constexpr std::uint8_t dtr_on = 8, dtr_off = 9, rts_on = 11, rts_off = 12;

// Splits what the server sends into data and Telnet commands, across reads. Pure state; not
// thread-safe.
class Decoder {
 public:
  // Appends the data bytes of `raw` to `data`, and what to answer the server's negotiation to
  // `reply`: an option it asks for that we do not take is refused.
  void feed(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& reply);

 private:
  enum class State { data, command, option, subnegotiation, subnegotiation_command };
  State state_ = State::data;
  std::uint8_t verb_ = 0;
};

// Data with every 0xFF doubled, as Telnet carries it.
std::vector<std::uint8_t> escape(std::span<const std::uint8_t> data);
// One COM port command: IAC SB COM-PORT command value IAC SE, with 0xFF in the value doubled.
std::vector<std::uint8_t> command(std::uint8_t which, std::span<const std::uint8_t> value);

}  // namespace rfc2217
}  // namespace velmora
