#pragma once
// What a board holds, as the built-in engine reads it: the chip, its flash, whether it is locked,
// the partition table, the slot that runs and what is in it. Its JSON, its readable text for
// the command line, and the line a flash logs before writing. Pure and thread-safe.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/layout.hpp"
#include "records/records.hpp"

namespace velmora {

struct BoardInfo {
  std::string chip;                      // "ESP32-S3"
  std::optional<std::string> revision;   // "v0.2"; the ESP32's loader cannot say
  std::optional<std::string> mac;        // "11:22:33:44:55:66"
  std::optional<std::string> flashSize;  // "4MB"
  // Secure boot, flash encryption or secure download mode: nothing more is read.
  bool isProtected = false;
  std::optional<std::vector<Partition>> partitions;  // nothing: no table, or one that is damaged
  std::optional<std::string> running;                // the label of the slot the bootloader starts
  SlotContents app;                                  // what that slot holds
  std::optional<BootloaderDescription> bootloader;

  friend bool operator==(const BoardInfo&, const BoardInfo&) = default;
};

// Nothing for an empty slot.
std::optional<AppIdentity> app_identity(const SlotContents& slot);

// {"chip","revision","mac","flashSize","protected","partitions","running","app","bootloader"};
// "app" is null for an empty slot and has null fields for an app without a description.
ordered_json to_json(const BoardInfo& board);

// The readable block the command line prints, one line per fact, the partitions as a table.
std::vector<std::string> board_text(const BoardInfo& board);

// Reads the flash, `size` bytes at `address`; fails only when the link or the board does.
using FlashReader =
    std::function<std::expected<std::vector<std::uint8_t>, FlashError>(std::uint32_t address, std::uint32_t size)>;

// Fills the table, the running slot, the app and the bootloader of `board` from a flash of
// `flash_size` bytes, reading only what it needs (a few KiB): ranges past the flash are not read.
std::expected<void, FlashError> read_layout(BoardInfo& board, const FlashReader& read, std::uint32_t bootloader_offset,
                                            std::uint32_t flash_size);

// "hello_world 1.5.0", "an application without a version" or "nothing".
std::string app_phrase(const SlotContents& slot);
// "Installed: hello_world 1.4.2 (ota_0) → installing hello_world 1.5.0".
std::string installed_line(const BoardInfo& board, const SlotContents& installing);
// What a flash says plainly before writing over a different project or a newer version.
std::vector<std::string> replacement_warnings(const SlotContents& installed, const SlotContents& installing);

}  // namespace velmora
