#pragma once
// The flashing library's port over one of our links: its twelve callbacks, with the bytes it
// writes gathered into one write per command, its one-byte reads served from a buffer, and the
// resets (serial/reset.hpp) where the library asks for them. Not thread-safe: one per flash, used by the flash's
// own thread.

#include <esp_loader_io.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial/link.hpp"
#include "serial/reset.hpp"

namespace velmora {

class LoaderPort {
 public:
  using LogSink = std::function<void(std::string line)>;

  // What the library holds: its port, and beside it the way back to this object. Standard
  // layout, so the callbacks may turn the port's address into the handle's.
  struct Handle {
    esp_loader_port_t base;
    LoaderPort* self;
  };

  // Once `stop` is set, every read fails at once, however long its command would wait.
  LoaderPort(std::unique_ptr<Link> link, LogSink warnings, const std::atomic<bool>* stop);
  LoaderPort(const LoaderPort&) = delete;
  LoaderPort& operator=(const LoaderPort&) = delete;

  esp_loader_port_t* port() { return &handle_.base; }
  Link& link() { return *link_; }
  // The link, for whoever reads the board after the flash; this port is done with then.
  std::unique_ptr<Link> release_link() { return std::move(link_); }

  // The reset the next connect uses.
  void use_strategy(ResetStrategy strategy) { strategy_ = strategy; }
  // The board is in its loader already: the library's next connect must not reset it.
  void skip_next_reset() { skip_reset_ = true; }
  // What the chip printed after the last reset.
  const std::string& boot_output() const { return boot_output_; }
  // The link's first failure since the last call (the system error number), if any: a failed
  // read or write is not a timeout but a broken link.
  std::optional<int> take_link_error();
  // Sends what is gathered; false when the link failed.
  bool flush();

  // The library's callbacks, through the C table.
  void enter_bootloader();
  void reset_target();
  esp_loader_error_t read(std::uint8_t* data, std::uint16_t size, std::uint32_t timeout_ms);
  esp_loader_error_t write(const std::uint8_t* data, std::uint16_t size);
  esp_loader_error_t change_rate(std::uint32_t baud);
  void start_timer(std::uint32_t ms);
  std::uint32_t remaining_time() const;
  void log(const std::string& line) {
    if (!muted_) warnings_(line);
  }
  // While muted, the library's messages stay out of the log (a mismatch that is expected).
  void mute_log(bool muted) { muted_ = muted; }

 private:
  void note(std::expected<void, int> result);
  bool stopped() const { return stop_ != nullptr && stop_->load(); }

  Handle handle_;
  std::unique_ptr<Link> link_;
  LogSink warnings_;
  const std::atomic<bool>* stop_;
  ResetStrategy strategy_;
  bool skip_reset_ = false;
  bool muted_ = false;
  std::string boot_output_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> in_;
  std::size_t in_at_ = 0;
  std::optional<int> link_error_;
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::milliseconds timer_{0};
  bool rebase_ = false;    // the timer counts from the moment the command has left
  std::size_t taken_ = 0;  // bytes the current command has read
};

}  // namespace velmora
