#pragma once
// A simulated board for the built-in engine's tests: a chip's serial loader and its stub, as far
// as a flash needs them, behind a pseudo-terminal (no resets: the board waits in its loader) or
// an RFC 2217 server on loopback (the modem lines reset it, as through the usual two
// transistors, and it prints what a chip prints when it boots). It keeps its flash contents and
// can misbehave in the ways a real board and link do. Runs on a thread of its own; the accessors
// are thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::sim {

enum class Fault {
  none,
  silent,            // answers nothing and prints nothing
  wrong_boot_mode,   // a reset always starts the firmware (the boot pin is not wired)
  corrupt_frames,    // `corrupt_count` answers after the first data block arrive damaged
  md5_mismatch,      // the flash does not keep what is written (one byte of each write flips)
  drop_halfway,      // the link goes away in the middle of the first image
  erase_hangs,       // a chip erase never ends: its answer never comes
  md5_hangs,         // the MD5 of a region never ends: its answer never comes
  rom_baud_refused,  // the chip's own loader refuses CHANGE_BAUDRATE; the stub takes it
  refuses_reads,     // answers every read of its flash with an error
};

// What the firmware does once started, where its flash cannot show it.
enum class StartFault {
  none,
  crash,          // panics right after its start lines, reboots and panics again, for ever
  watchdog_loop,  // hangs after its start lines until the watchdog resets it, for ever
  brownout_loop,  // the supply sags as it starts: the brownout detector resets it, for ever
};

struct Config {
  std::string chip = "esp32s3";  // esp32, esp32s3 or esp32c3
  std::uint32_t flash_size = 4 * 1024 * 1024;
  // The capacity byte of the flash's id, when it is not the size's power of two (a flash chip
  // whose code no table knows).
  std::optional<std::uint8_t> capacity_code;
  Fault fault = Fault::none;
  int corrupt_count = 1000;
  // Bytes from the host are taken no faster than the line speed the host set would carry them,
  // and the chip takes the time its flash needs to be read for an MD5.
  bool pace = false;
  // After a reset into its firmware the board prints its boot from its own flash, at the pace
  // of a 115,200-baud line. A release build's app prints nothing of its own:
  bool app_silent = false;
  StartFault start_fault = StartFault::none;
  // The chip's own USB port (RFC 2217 only): a reset into the firmware drops the connection, as
  // the port leaves the bus, and what the board prints waits until a host connects again.
  bool usb_reenumerates = false;
  // A locked chip, as its efuses make it (the ESP32's loader cannot say: only the other chips).
  bool secure_boot = false;
  bool flash_encryption = false;  // reads give the flash's ciphertext
  bool secure_download = false;   // the loader refuses reads, registers, RAM and so the stub
};

// Where each chip's ROM looks for the bootloader, and the chip id an image carries at 0x0C.
inline std::uint32_t bootloader_offset(const std::string& chip) { return chip == "esp32" ? 0x1000 : 0x0; }
inline std::uint16_t image_chip_id(const std::string& chip) {
  return chip == "esp32s3" ? 9 : chip == "esp32c3" ? 5 : 0;
}

struct Counters {
  int boots_into_loader = 0;    // resets that ended in the loader
  int boots_into_firmware = 0;  // resets that started the firmware (a hard reset does this)
  int self_resets = 0;          // resets the firmware caused itself (a panic, a watchdog, a brownout)
  int stub_starts = 0;
  std::uint32_t baud = 115200;         // the chip's line speed now (a boot sets it back)
  std::uint32_t baud_asked = 0;        // the last speed the host changed it to
  std::uint64_t bytes_received = 0;    // every byte the host sent, framing included
  double wire_seconds = 0;             // the time those bytes take on the line, at its speed then
  int erases = 0;                      // whole-chip erases
  int blocks = 0;                      // data blocks taken (retries included)
  int unanswered = 0;                  // commands left hanging (erase_hangs, md5_hangs)
  std::uint64_t bytes_written = 0;     // bytes the data blocks put into the flash
  std::uint64_t sectors_erased = 0;    // 4 KiB sectors erased, by a chip erase or a write's begin
  int md5_commands = 0;                // SPI_FLASH_MD5 commands answered
  std::uint32_t rom_baud_changes = 0;  // CHANGE_BAUDRATE taken by the chip's own loader (before the stub)
  int flash_reads = 0;                 // read commands answered (the loader's 64 bytes, or a stub's stream)
  std::uint64_t bytes_read = 0;        // flash bytes those reads sent
};

class Board {
 public:
  // Over a pseudo-terminal: path() is the terminal a flash opens.
  static std::unique_ptr<Board> on_pty(Config config);
  // Over RFC 2217 on 127.0.0.1: url() is "rfc2217://127.0.0.1:<port>".
  static std::unique_ptr<Board> on_rfc2217(Config config);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const std::string& path() const { return address_; }
  const std::string& url() const { return address_; }

  std::vector<std::uint8_t> flash() const;
  Counters counters() const;
  // Fills the flash with one byte (a board that was used before).
  void fill_flash(std::uint8_t value);
  // Writes `bytes` at `address` as a flash would keep them (a board that holds firmware already).
  void write_flash(std::uint32_t address, const std::vector<std::uint8_t>& bytes);

  struct State;  // the loader's state, shared with the thread

 private:
  Board() = default;
  void serve();

  std::unique_ptr<State> state_;
  std::string address_;
  std::thread thread_;
};

}  // namespace velmora::sim
