#pragma once
// A local serial port, opened by the built-in flashing engine: bytes both ways, the line speed
// and the two modem lines that reset a board into its loader. One source per system: termios
// on Linux, the communications calls on Windows. Failures are the system error number, which
// os_error_text() words. Not thread-safe: one owner at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace velmora {

class SerialLine {
 public:
  virtual ~SerialLine() = default;  // closes the port; closing does not reset the board

  // Waits at most `timeout` for bytes and reads what has come, up to `size`: 0 when nothing came.
  // A port that went away (unplugged, its other end closed) fails.
  virtual std::expected<std::size_t, int> read(std::uint8_t* out, std::size_t size,
                                               std::chrono::milliseconds timeout) = 0;
  // Writes every byte, waiting while the system's buffer is full.
  virtual std::expected<void, int> write(const std::uint8_t* data, std::size_t size) = 0;
  virtual std::expected<void, int> set_baud(std::uint32_t baud) = 0;
  // Assert (true) or release one modem line.
  virtual std::expected<void, int> set_dtr(bool on) = 0;
  virtual std::expected<void, int> set_rts(bool on) = 0;
  // Both lines in one step where the system can (lines_together()); elsewhere DTR, then RTS.
  virtual std::expected<void, int> set_lines(bool dtr, bool rts) = 0;
  virtual bool lines_together() const = 0;
  // False for a line without modem lines (a pseudo-terminal): nothing can reset the board.
  virtual bool has_modem_lines() const = 0;
  // Drops bytes received and not yet read.
  virtual void discard_input() = 0;
};

// What a failure to open a port means for the user, from the system error number.
enum class PortOpenFault { missing, no_access, busy, other };
PortOpenFault port_open_fault(int error_number);

// Opens the port ("/dev/ttyUSB0", "COM3") raw, 8N1, at `baud`, with both modem lines released.
std::expected<std::unique_ptr<SerialLine>, int> open_serial_line(const std::string& port, std::uint32_t baud);

}  // namespace velmora
