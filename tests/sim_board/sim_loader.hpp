#pragma once
// The simulated chip: its loader and stub answering frames, its flash, its boot. Transport-free:
// the board's thread hands it the bytes that arrive and sends what it gives back. Not
// thread-safe on its own: the board holds its mutex around every call.

#include <md5_hash.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_board/sim_board.hpp"
#include "sim_board/sim_boot.hpp"

namespace velmora::sim {

struct ChipModel {
  std::string name;
  std::uint32_t magic = 0;
  std::optional<std::uint32_t> chip_id;  // nothing: the loader has no GET_SECURITY_INFO
  std::uint32_t eco = 0;
  std::uint32_t spi_base = 0, usr2 = 0, w0 = 0;
  std::uint32_t mac_address = 0;  // first of the two efuse words that hold the MAC
  std::string rom_banner;
};

const ChipModel& chip_model(const std::string& name);

class Chip {
 public:
  explicit Chip(const Config& config);
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // Bytes from the host; what the chip sends back is appended to `out`. Returns false when the
  // link must now go away (the drop fault).
  bool receive(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);
  // The modem lines changed (true: asserted).
  void lines(bool dtr, bool rts, std::chrono::steady_clock::time_point now);
  // A boot that is due happens now; its output goes to `out`. When one is pending, `due` is set.
  void tick(std::chrono::steady_clock::time_point now, std::vector<std::uint8_t>& out);
  std::optional<std::chrono::steady_clock::time_point> next_event() const;
  // The board's own USB port left the bus (a reset into the firmware): true once per reset.
  bool take_usb_drop() { return std::exchange(usb_drop_, false); }

  void enter_loader() { in_loader_ = true; }

  std::vector<std::uint8_t> flash;
  Counters counters;
  // Time the chip spent on the last bytes' commands beyond the line (reading flash for an MD5):
  // their answers leave that much later.
  std::chrono::nanoseconds busy{0};

 private:
  void frame(const std::vector<std::uint8_t>& f, std::vector<std::uint8_t>& out);
  void reply(std::uint8_t command, std::uint32_t value, const std::vector<std::uint8_t>& data, std::uint8_t error,
             std::vector<std::uint8_t>& out);
  std::uint32_t read_reg(std::uint32_t address) const;
  void write_reg(std::uint32_t address, std::uint32_t value);
  void begin_write(const std::uint8_t* p, bool deflate);
  void write_block(const std::uint8_t* data, std::uint32_t size);
  void store(std::uint32_t at, const std::uint8_t* data, std::size_t size);
  std::vector<std::uint8_t> md5(std::uint32_t address, std::uint32_t size) const;
  std::vector<std::uint8_t> read(std::uint32_t address, std::uint32_t size);
  void stream_next(std::vector<std::uint8_t>& out);
  void acknowledged(const std::vector<std::uint8_t>& f, std::vector<std::uint8_t>& out);
  bool refused(std::uint8_t command) const;
  void boot(std::vector<std::uint8_t>& out);
  // Queues what the firmware prints after a reset for `reason`, paced like the line.
  void start_firmware(ResetReason reason, std::chrono::steady_clock::time_point now);

  Config config_;
  const ChipModel& model_;
  bool in_loader_ = false;
  bool stub_ = false;
  bool dtr_ = false, rts_ = false;
  std::optional<std::chrono::steady_clock::time_point> boot_at_;
  // What the firmware prints, each piece when it has gone out on the line.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> printing_;
  std::optional<ResetReason> then_reset_;
  std::optional<std::chrono::milliseconds> repeat_last_;
  bool usb_drop_ = false;
  // SLIP decoding
  std::vector<std::uint8_t> frame_;
  bool in_frame_ = false, escape_ = false;
  std::map<std::uint32_t, std::uint32_t> registers_;
  // the write in progress
  std::uint32_t offset_ = 0, block_size_ = 0, written_ = 0, blocks_expected_ = 0;
  bool deflate_ = false;
  std::int64_t last_sequence_ = -1;
  z_stream inflater_{};
  bool inflating_ = false;
  int first_image_blocks_ = -1;  // blocks of the first write, for the drop fault
  int corrupted_ = 0;
  bool data_seen_ = false;
  bool dropped_ = false;
  // the stub's streamed read in progress: one packet in flight, each acknowledged
  struct Stream {
    std::uint32_t address = 0, total = 0, packet = 0, sent = 0;
    MD5Context md5{};
  };
  std::optional<Stream> stream_;
};

}  // namespace velmora::sim
