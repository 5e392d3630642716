#pragma once
// A local serial port, opened by the built-in flashing engine: bytes both ways, the line speed
// and the two modem lines that reset a board into its loader. One type whose calls each system
// defines in its own source (serial_line_linux.cpp: termios; serial_line_win.cpp: the
// communications calls). Failures are the system error number, which os_error_text() words.
// Not thread-safe: one owner at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace velmora {

class SerialLine {
 public:
  struct System;  // the open port as its system keeps it; defined by each system's source

  explicit SerialLine(std::unique_ptr<System> system);
  SerialLine(SerialLine&&) noexcept;
  SerialLine& operator=(SerialLine&&) noexcept;
  ~SerialLine();  // closes the port; closing does not reset the board

  // Waits at most `timeout` for bytes and reads what has come, up to `size`: 0 when nothing came.
  // A port that went away (unplugged, its other end closed) fails.
  std::expected<std::size_t, int> read(std::uint8_t* out, std::size_t size, std::chrono::milliseconds timeout);
  // Writes every byte, waiting while the system's buffer is full.
  std::expected<void, int> write(const std::uint8_t* data, std::size_t size);
  std::expected<void, int> set_baud(std::uint32_t baud);
  // Assert (true) or release one modem line.
  std::expected<void, int> set_dtr(bool on);
  std::expected<void, int> set_rts(bool on);
  // Both lines in one step where the system can (lines_together()); elsewhere DTR, then RTS.
  std::expected<void, int> set_lines(bool dtr, bool rts);
  bool lines_together() const;
  // False for a line without modem lines (a pseudo-terminal): nothing can reset the board.
  bool can_reset() const;
  // Drops bytes received and not yet read.
  void discard_input();

 private:
  std::unique_ptr<System> system_;
};

// What a failure to open a port means for the user, from the system error number.
enum class PortOpenFault { missing, no_access, busy, other };
PortOpenFault port_open_fault(int error_number);

// Opens the port ("/dev/ttyUSB0", "COM3") raw, 8N1, at `baud`, with both modem lines released.
std::expected<SerialLine, int> open_serial_line(const std::string& port, std::uint32_t baud);

}  // namespace velmora
