/*
 * Plays a chip's serial loader, its flasher stub and its firmware output against a byte array
 * standing for the flash. Host bytes enter through receive(), which undoes the SLIP framing and
 * hands each full packet to frame(); that runs the command and answers through reply(). The modem
 * lines drive the other path: lines() schedules a boot, and tick() carries it out and releases the
 * firmware's text as it falls due. Both paths meet in stub_ and in_loader_, which decide what
 * commands are taken and how answers look. A write needs its begin command first, since that sets
 * the offset, block size and inflater the data blocks rely on.
 */
#include "sim_board/sim_loader.hpp"

#include <md5_hash.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace velmora::sim {
namespace {

using namespace std::chrono_literals;

// Opcodes of the serial loader.
enum : std::uint8_t {
  flash_begin = 0x02,
  flash_data = 0x03,
  flash_end = 0x04,
  mem_begin = 0x05,
  mem_end = 0x06,
  mem_data = 0x07,
  sync = 0x08,
  op_write_reg = 0x09,
  op_read_reg = 0x0A,
  spi_set_params = 0x0B,
  spi_attach = 0x0D,
  read_flash_rom = 0x0E,
  change_baudrate = 0x0F,
  defl_begin = 0x10,
  defl_data = 0x11,
  defl_end = 0x12,
  spi_flash_md5 = 0x13,
  get_security_info = 0x14,
  erase_flash = 0xD0,
  read_flash_stub = 0xD2,
};
// GET_SECURITY_INFO's flag bits.
constexpr std::uint32_t kSecureBoot = 1u << 0, kSecureDownload = 1u << 2;
// What a key block is for when it holds the flash encryption key (XTS_AES_128_KEY).
constexpr std::uint8_t kXtsAes128Key = 4;
// frame() gives the first for anything it cannot or will not do, a too short payload included. A
// wrong block checksum has two codes, one for the chip's own loader and one for the stub.
constexpr std::uint8_t kInvalidCommand = 0x05, kInvalidCrc = 0x07, kStubBadChecksum = 0xC1;
constexpr std::uint32_t kSpiUsrCommand = 1u << 18;
constexpr std::uint32_t kSector = 4096;
// How fast the chip reads its flash for an MD5 (SPI at 40 MHz, four lines, less the hashing).
constexpr double kMd5BytesPerSecond = 20e6;

// Reads four bytes unconditionally, so callers check the payload length first.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The end marker and the escape byte must not appear inside a frame, so each becomes a pair: 01 C0
// DB leaves as C0 01 DB DC DB DD C0.
void slip(const std::vector<std::uint8_t>& packet, std::vector<std::uint8_t>& out) {
  out.push_back(0xC0);
  for (std::uint8_t b : packet) {
    if (b == 0xC0) {
      out.insert(out.end(), {0xDB, 0xDC});
    } else if (b == 0xDB) {
      out.insert(out.end(), {0xDB, 0xDD});
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0xC0);
}

// Each Chip keeps a reference into this table, so it has to live as long as the program. The
// values follow the field order of ChipModel.
const std::array<ChipModel, 3> kModels = {{
    {"esp32", 0x00F01D83, std::nullopt, 0, 0x3ff42000, 0x24, 0x80, 0x3ff5A004, "ets Jun  8 2016 00:22:57\r\n\r\n"},
    {"esp32s3", 0x00000009, 9, 2, 0x60002000, 0x20, 0x58, 0x60007044,
     "ESP-ROM:esp32s3-20210327\r\nBuild:Mar 27 2021\r\n"},
    {"esp32c3", 0x6921506F, 5, 4, 0x60002000, 0x20, 0x58, 0x60008844,
     "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\n"},
}};

}  // namespace

// An unknown name throws, which makes the constructor of Chip throw as well.
const ChipModel& chip_model(const std::string& name) {
  for (const ChipModel& m : kModels)
    if (m.name == name) return m;
  throw std::invalid_argument("no simulated chip " + name);
}

// The flash starts out erased, all 0xFF.
Chip::Chip(const Config& config) : flash(config.flash_size, 0xFF), config_(config), model_(chip_model(config.chip)) {}

Chip::~Chip() {
  if (inflating_) inflateEnd(&inflater_);
}

// Only the edge out of reset schedules a boot; the boot pin itself is sampled later, in boot().
// RTS alone followed by DTR alone therefore ends in the loader, provided DTR is still held when
// the boot falls due. Reset forgets the stub, a running read and any pending output, but the flash
// and the counters stay.
void Chip::lines(bool dtr, bool rts, std::chrono::steady_clock::time_point now) {
  // The usual two transistors: RTS alone holds EN low, DTR alone holds the boot pin low, and
  // both together change nothing.
  const bool was_in_reset = rts_ && !dtr_;
  dtr_ = dtr;
  rts_ = rts;
  const bool in_reset = rts_ && !dtr_;
  if (in_reset) {
    in_loader_ = false;
    stub_ = false;
    stream_.reset();
    boot_at_.reset();
    printing_.clear();
    then_reset_.reset();
    repeat_last_.reset();
  } else if (was_in_reset) {
    // EN rises through its capacitor: the chip reads the boot pin a moment later.
    boot_at_ = now + 5ms;
  }
}

// Pieces are queued in time order, so the front one is the earliest. Nothing is returned when the
// chip has neither a boot nor output pending.
std::optional<std::chrono::steady_clock::time_point> Chip::next_event() const {
  if (!printing_.empty() && (!boot_at_ || printing_.front().first < *boot_at_)) return printing_.front().first;
  return boot_at_;
}

void Chip::tick(std::chrono::steady_clock::time_point now, std::vector<std::uint8_t>& out) {
  // The boot comes first because it may queue pieces or fill `out` itself.
  if (boot_at_ && now >= *boot_at_) {
    boot_at_.reset();
    boot(out);
  }
  while (!printing_.empty() && now >= printing_.front().first) {
    // The pair is moved out before pop_front destroys it; the text may be needed again for the
    // repeat below.
    auto [at, text] = std::move(printing_.front());
    printing_.pop_front();
    out.insert(out.end(), text.begin(), text.end());
    if (!printing_.empty()) continue;
    if (repeat_last_) {
      // Counted from when the piece was due, not from `now`, so a late tick catches up: with an
      // interval of 300 ms, a tick 700 ms late prints three copies and leaves the next one due 200
      // ms later.
      printing_.emplace_back(at + *repeat_last_, std::move(text));
    } else if (then_reset_) {
      ++counters.self_resets;
      // The new script sets then_reset_ afresh, so the chip keeps resetting for as long as
      // firmware_boot asks for it.
      start_firmware(*std::exchange(then_reset_, std::nullopt), at);
    }
  }
}

// Due times add up from `now`, each piece starting after the one before: 1152 bytes without a
// pause take 100 ms. The script's ending is stored for tick() to act on once the queue runs empty.
void Chip::start_firmware(ResetReason reason, std::chrono::steady_clock::time_point now) {
  const BootScript script = firmware_boot(config_, flash, reason);
  auto at = now;
  for (const BootScript::Piece& piece : script.pieces) {
    // Ten bits a byte at 115,200 baud: a piece is out when its last byte is.
    at += piece.pause + std::chrono::microseconds(static_cast<long long>(piece.text.size()) * 10'000'000 / 115200);
    printing_.emplace_back(at, piece.text);
  }
  then_reset_ = script.then_reset;
  repeat_last_ = script.repeat_last;
}

void Chip::boot(std::vector<std::uint8_t>& out) {
  // A silent chip neither prints nor enters the loader, so later frames go unanswered unless
  // enter_loader() is called.
  if (config_.fault == Fault::silent) return;
  // A reset undoes any speed the host had asked for.
  counters.baud = 115200;
  // Same wiring as in lines(): DTR alone pulls the boot pin low. The wrong_boot_mode fault starts
  // the firmware regardless.
  const bool download = dtr_ && !rts_ && config_.fault != Fault::wrong_boot_mode;
  if (download) {
    std::string text = model_.rom_banner;
    text += "rst:0x1 (POWERON),boot:0x0 (DOWNLOAD(USB/UART0))\r\nwaiting for download\r\n";
    in_loader_ = true;
    ++counters.boots_into_loader;
    out.insert(out.end(), text.begin(), text.end());
  } else {
    ++counters.boots_into_firmware;
    // Held until the board collects it with take_usb_drop().
    usb_drop_ = config_.usb_reenumerates;
    start_firmware(ResetReason::poweron, std::chrono::steady_clock::now());
  }
}

// Decoder state lives in members, so a frame may arrive split over several calls.
bool Chip::receive(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
  counters.bytes_received += size;
  // Charged at the speed in force on arrival, before a speed change among these bytes takes
  // effect: 1152 bytes at 115,200 baud add 0.1 s.
  counters.wire_seconds += static_cast<double>(size) * 10.0 / counters.baud;
  for (std::size_t i = 0; i < size && !dropped_; ++i) {
    const std::uint8_t b = data[i];
    if (b == 0xC0) {
      // One marker both ends a frame and opens the next, so two in a row enclose an empty frame,
      // which is skipped.
      if (in_frame_ && !frame_.empty()) frame(frame_, out);
      frame_.clear();
      in_frame_ = true;
      escape_ = false;
    } else if (!in_frame_) {
      continue;
    } else if (escape_) {
      frame_.push_back(b == 0xDC ? 0xC0 : b == 0xDD ? 0xDB : b);
      escape_ = false;
    } else if (b == 0xDB) {
      escape_ = true;
    } else {
      frame_.push_back(b);
    }
  }
  return !dropped_;
}

// The packet is 0x01, the command, a 16-bit length, a 32-bit value, the data and the status. The
// length counts data and status together: an empty answer says 4 from the chip's own loader and 2
// from the stub.
void Chip::reply(std::uint8_t command, std::uint32_t value, const std::vector<std::uint8_t>& data, std::uint8_t error,
                 std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> packet = {0x01, command};
  const std::size_t status = stub_ ? 2 : 4;  // the chip's own loader sends two more status bytes
  const auto length = static_cast<std::uint16_t>(data.size() + status);
  packet.push_back(static_cast<std::uint8_t>(length));
  packet.push_back(static_cast<std::uint8_t>(length >> 8));
  put32(packet, value);
  packet.insert(packet.end(), data.begin(), data.end());
  packet.push_back(error == 0 ? 0 : 1);
  packet.push_back(error);
  if (!stub_) packet.insert(packet.end(), {0, 0});
  // Waiting for the first data block lets the connection come up undisturbed. The block is already
  // written when its answer is garbled, so a host that resends it meets the sequence check in
  // frame().
  if (config_.fault == Fault::corrupt_frames && data_seen_ && corrupted_ < config_.corrupt_count) {
    ++corrupted_;
    out.insert(out.end(), {0xC0, 0x01, 0xDB, 0x00, 0xC0});  // an escape that means nothing
    return;
  }
  slip(packet, out);
}

// The fixed addresses are tested first, so writing to them changes nothing a host can read. A
// register never written reads 0.
std::uint32_t Chip::read_reg(std::uint32_t address) const {
  if (address == 0x40001000) return model_.magic;
  if (address == model_.mac_address) return 0x33445566;
  if (address == model_.mac_address + 4) return 0x00001122;
  const auto found = registers_.find(address);
  return found == registers_.end() ? 0 : found->second;
}

void Chip::write_reg(std::uint32_t address, std::uint32_t value) {
  registers_[address] = value;
  // The SPI peripheral runs a user command: the flash's READ_ID answers its id in W0.
  if (address == model_.spi_base && (value & kSpiUsrCommand) != 0) {
    // The command bit reads back as clear, which tells a polling host that the command has
    // finished.
    registers_[address] = 0;
    if ((read_reg(model_.spi_base + model_.usr2) & 0xFF) == 0x9F) {
      // The capacity byte is the size's power of two (0x16 for 4 MB).
      const auto capacity =
          config_.capacity_code.value_or(static_cast<std::uint8_t>(std::countr_zero(config_.flash_size)));
      // For 4 MB the capacity is 22, or 0x16, and W0 becomes 0x1640EF.
      registers_[model_.spi_base + model_.w0] = capacity << 16 | 0x40 << 8 | 0xEF;
    }
  }
}

// Data past the end of the flash is cut off, and only what fits is counted.
void Chip::store(std::uint32_t at, const std::uint8_t* data, std::size_t size) {
  if (at >= flash.size()) return;
  size = std::min<std::size_t>(size, flash.size() - at);
  std::copy_n(data, size, flash.begin() + at);
  counters.bytes_written += size;
  // A flash that does not keep what it is given.
  if (config_.fault == Fault::md5_mismatch && size > 0) flash[at] ^= 0x01;
}

// The erase runs from the offset itself up to the next sector boundary: 5000 bytes at 0x10000
// clear up to 0x12000, two sectors. Reads 16 bytes at `p`, which the caller has checked.
void Chip::begin_write(const std::uint8_t* p, bool deflate) {
  const std::uint32_t erase_size = le32(p), blocks = le32(p + 4), block = le32(p + 8), offset = le32(p + 12);
  const std::uint32_t end = std::min<std::uint32_t>((offset + erase_size + kSector - 1) / kSector * kSector,
                                                    static_cast<std::uint32_t>(flash.size()));
  if (offset < end) {
    std::fill(flash.begin() + offset, flash.begin() + end, std::uint8_t{0xFF});
    counters.sectors_erased += (end - offset + kSector - 1) / kSector;
  }
  if (offset == 0 && erase_size >= flash.size()) ++counters.erases;  // the loader's own chip erase
  offset_ = offset;
  // Sequence numbers are unsigned 32-bit values held in 64 bits, so -1 matches none and block 0 is
  // not taken for a repeat.
  last_sequence_ = -1;
  block_size_ = block;
  written_ = 0;
  blocks_expected_ = blocks;
  deflate_ = deflate;
  // Set once, and not by a begin command that spans the whole flash, so the drop fault measures a
  // real image.
  if (first_image_blocks_ < 0 && erase_size < flash.size()) first_image_blocks_ = static_cast<int>(blocks);
  // An earlier stream must be freed before its state is overwritten, or zlib's memory would leak.
  if (inflating_) inflateEnd(&inflater_);
  inflater_ = {};
  inflating_ = deflate && inflateInit(&inflater_) == Z_OK;
}

// A compressed image is one zlib stream across all its blocks, so the inflater carries over from
// call to call and written_ counts inflated bytes.
void Chip::write_block(const std::uint8_t* data, std::uint32_t size) {
  if (!deflate_) {
    store(offset_ + written_, data, size);
    written_ += size;
    return;
  }
  inflater_.next_in = const_cast<Bytef*>(data);
  inflater_.avail_in = size;
  std::array<std::uint8_t, 16384> chunk{};
  do {
    inflater_.next_out = chunk.data();
    inflater_.avail_out = chunk.size();
    const int rc = inflate(&inflater_, Z_NO_FLUSH);
    const std::size_t made = chunk.size() - inflater_.avail_out;
    store(offset_ + written_, chunk.data(), made);
    written_ += static_cast<std::uint32_t>(made);
    // Ends on the stream's end and on an error alike. It also ends the extra round made when the
    // output was exactly full and zlib had nothing more to give.
    if (rc != Z_OK) break;
  } while (inflater_.avail_in > 0 || inflater_.avail_out == 0);
}

// The region must lie within the flash; frame() checks that. The stub answers with 16 raw bytes,
// the chip's own loader with 32 hex digits.
std::vector<std::uint8_t> Chip::md5(std::uint32_t address, std::uint32_t size) const {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, flash.data() + address, size);
  std::array<std::uint8_t, 16> digest{};
  MD5Final(digest.data(), &context);
  if (stub_) return {digest.begin(), digest.end()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::uint8_t> text;
  for (std::uint8_t b : digest) {
    text.push_back(static_cast<std::uint8_t>(kHex[b >> 4]));
    text.push_back(static_cast<std::uint8_t>(kHex[b & 0xF]));
  }
  return text;
}

// Bytes past the end read as 0xFF, and the loop also stops if the address wraps around 32 bits.
// The full size is counted either way.
std::vector<std::uint8_t> Chip::read(std::uint32_t address, std::uint32_t size) {
  std::vector<std::uint8_t> bytes(size, 0xFF);
  for (std::uint32_t i = 0; i < size && address + i < flash.size() && address + i >= address; ++i) {
    bytes[i] = flash[address + i];
    // Not the real cipher, but like it nothing the host can read as the plain image.
    if (config_.flash_encryption) bytes[i] ^= static_cast<std::uint8_t>(0xA5 + (address + i) * 13);
  }
  counters.bytes_read += size;
  return bytes;
}

// The stub sends a packet, then waits for the host to acknowledge all it has so far; after the
// last acknowledgement comes the MD5 of everything it sent.
void Chip::stream_next(std::vector<std::uint8_t>& out) {
  Stream& s = *stream_;
  // The last packet may be short: 10,000 bytes in packets of 4096 go out as 4096, 4096 and 1808.
  const std::uint32_t size = std::min(s.packet, s.total - s.sent);
  const auto bytes = read(s.address + s.sent, size);
  // Hashes the bytes as sent, after any scrambling in read(), so the digest matches what the host
  // received.
  MD5Update(&s.md5, bytes.data(), static_cast<unsigned>(bytes.size()));
  s.sent += size;
  slip(bytes, out);
}

// The host answers with its running total in four bytes, not with the size of the last packet.
void Chip::acknowledged(const std::vector<std::uint8_t>& f, std::vector<std::uint8_t>& out) {
  Stream& s = *stream_;
  if (f.size() != 4 || le32(f.data()) != s.sent) {
    stream_.reset();  // a stub gives up on a host that lost count
    return;
  }
  if (s.sent < s.total) return stream_next(out);
  // The digest is taken before the reset, which destroys the Stream that `s` refers to.
  std::vector<std::uint8_t> digest(16);
  MD5Final(digest.data(), &s.md5);
  stream_.reset();
  slip(digest, out);
}

// In secure download mode the loader takes only what writing needs: no reads of the flash, the
// registers or the efuses, no RAM and so no stub.
bool Chip::refused(std::uint8_t command) const {
  if (config_.fault == Fault::refuses_reads && (command == read_flash_rom || command == read_flash_stub)) return true;
  if (!config_.secure_download) return false;
  // The stub's own erase and read commands need no entry: they require stub_, which only MEM_END
  // sets, and that is refused here.
  switch (command) {
    case op_read_reg:
    case op_write_reg:
    case mem_begin:
    case mem_data:
    case mem_end:
    case read_flash_rom:
    case spi_flash_md5:
      return true;
    default:
      return false;
  }
}

// A packet is 0x00, the command, two length bytes, a checksum at byte 4 and the payload from byte
// 8. In the switch, `break` leads to the refusal at the end, while `return` means the case has
// dealt with its own answer.
void Chip::frame(const std::vector<std::uint8_t>& f, std::vector<std::uint8_t>& out) {
  // While a read is streaming, every frame counts as an acknowledgement, even one that looks like
  // a command.
  if (stream_) return acknowledged(f, out);
  if (!in_loader_ || f.size() < 8 || f[0] != 0x00) return;
  const std::uint8_t command = f[1];
  if (refused(command)) return reply(command, 0, {}, kInvalidCommand, out);
  const std::uint8_t* p = f.data() + 8;
  const std::size_t payload = f.size() - 8;
  const auto ok = [&](std::uint32_t value = 0, std::vector<std::uint8_t> data = {}) {
    reply(command, value, data, 0, out);
  };
  switch (command) {
    case sync:
      // The chip's own loader answers a SYNC eight times.
      for (int i = 0; i < (stub_ ? 1 : 8); ++i) ok();
      return;
    case op_read_reg:
      if (payload >= 4) return ok(read_reg(le32(p)));
      break;
    case op_write_reg:
      if (payload >= 8) {
        write_reg(le32(p), le32(p + 4));
        return ok();
      }
      break;
    case get_security_info:
      if (model_.chip_id) {
        // Twenty bytes: four of flags, the encryption counter, seven key purposes, then chip id
        // and eco at four bytes each.
        std::vector<std::uint8_t> info;
        put32(info, (config_.secure_boot ? kSecureBoot : 0) | (config_.secure_download ? kSecureDownload : 0));
        // An odd count of set bits in the counter turns encryption on.
        info.push_back(config_.flash_encryption ? 0x01 : 0x00);
        for (int i = 0; i < 7; ++i) info.push_back(config_.flash_encryption && i == 0 ? kXtsAes128Key : 0);
        put32(info, *model_.chip_id);
        put32(info, model_.eco);
        return ok(0, info);
      }
      break;
    case spi_attach:
    case spi_set_params:
    case flash_end:
    case defl_end:
      return ok();
    case change_baudrate:
      if (!stub_ && config_.fault == Fault::rom_baud_refused) break;
      // The answer leaves at the old speed; the chip's UART then switches.
      ok();
      if (payload >= 4) counters.baud = counters.baud_asked = le32(p);
      if (!stub_) ++counters.rom_baud_changes;
      return;
    case mem_begin:
    // The uploaded code is dropped; only the entry point in MEM_END matters.
    case mem_data:
      return ok();
    case mem_end:
      // Answered before stub_ is set, because this reply still comes from the chip's own loader
      // and needs its four status bytes.
      ok();
      if (payload >= 8 && le32(p + 4) != 0) {
        stub_ = true;
        ++counters.stub_starts;
        // The stub's greeting is a bare SLIP frame without a reply header.
        slip({'O', 'H', 'A', 'I'}, out);
      }
      return;
    case erase_flash:
      if (!stub_) break;
      if (config_.fault == Fault::erase_hangs) {
        ++counters.unanswered;
        return;
      }
      std::fill(flash.begin(), flash.end(), std::uint8_t{0xFF});
      ++counters.erases;
      counters.sectors_erased += flash.size() / kSector;
      return ok();
    case flash_begin:
    case defl_begin:
      if (payload < 16) break;
      begin_write(p, command == defl_begin);
      return ok();
    case flash_data:
    case defl_data: {
      if (payload < 16) break;
      const std::uint32_t size = le32(p);
      if (payload < 16 + size) break;
      // All data bytes are XORed onto 0xEF: 01 02 gives 0xEC.
      std::uint8_t checksum = 0xEF;
      for (std::uint32_t i = 0; i < size; ++i) checksum ^= p[16 + i];
      if (checksum != f[4]) return reply(command, 0, {}, stub_ ? kStubBadChecksum : kInvalidCrc, out);
      data_seen_ = true;
      ++counters.blocks;
      // With a first image of 10 blocks the link goes at the fifth, which is neither written nor
      // answered. The floor of 2 makes a one-block image drop at its only block.
      if (config_.fault == Fault::drop_halfway && counters.blocks * 2 >= std::max(first_image_blocks_, 2)) {
        dropped_ = true;
        return;
      }
      // A block sent again after a lost answer carries the same sequence number: written once.
      const auto sequence = static_cast<std::int64_t>(le32(p + 4));
      if (sequence == last_sequence_) return ok();
      last_sequence_ = sequence;
      // Uncompressed blocks are placed by number: block 3 of 1024 bytes lands 3072 past the
      // offset. Compressed ones inflate to varying lengths, so their position can only be
      // accumulated.
      if (!deflate_) written_ = static_cast<std::uint32_t>(sequence) * block_size_;
      write_block(p + 16, size);
      return ok();
    }
    case read_flash_rom:
      if (stub_ || payload < 8) break;
      ++counters.flash_reads;
      // At most 64 bytes a command, so a host reads larger regions in steps.
      return ok(0, read(le32(p), std::min<std::uint32_t>(le32(p + 4), 64)));
    case read_flash_stub:
      // A packet size of 0 is refused, since the stream would never advance.
      if (!stub_ || payload < 16 || le32(p + 8) == 0) break;
      ++counters.flash_reads;
      ok();
      stream_ = Stream{le32(p), le32(p + 4), le32(p + 8), 0, {}};
      MD5Init(&stream_->md5);
      // An empty read has no packet to wait for; acknowledging zero bytes sends the digest
      // straight away.
      if (stream_->total == 0) return acknowledged({0, 0, 0, 0}, out);
      return stream_next(out);
    case spi_flash_md5:
      if (config_.fault == Fault::md5_hangs) {
        ++counters.unanswered;
        return;
      }
      if (payload < 8) break;
      // A region past the flash is refused, as the chip's flash driver refuses it.
      if (le32(p) > flash.size() || le32(p + 4) > flash.size() - le32(p)) break;
      ++counters.md5_commands;
      // Reading 4 MB this way adds about 210 ms.
      if (config_.pace)
        busy += std::chrono::nanoseconds(static_cast<long long>(le32(p + 4) / kMd5BytesPerSecond * 1e9));
      return ok(0, md5(le32(p), le32(p + 4)));
    default:
      break;
  }
  reply(command, 0, {}, kInvalidCommand, out);
}

}  // namespace velmora::sim
