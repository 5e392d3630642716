/*
 * Collects what a board's flash holds and puts it into words for people and scripts. read_layout
 * pulls byte ranges through the reader it is given, in the order bootloader, partition table, OTA
 * copies, running slot, since the table says where the last two lie; the parsing functions of
 * layout.hpp interpret the bytes. The other functions turn the filled BoardInfo, or the contents
 * of single slots, into JSON, text lines, a log line or warnings. Nothing is kept between calls,
 * and a missing value becomes null or plain wording, not an error.
 */
#include "board/board_info.hpp"

#include <cstdio>

#include "board/version.hpp"

namespace velmora {
namespace {

// The longest result, 0xffffffff, takes 11 bytes with its terminator, so 12 are enough. The prefix
// is literal text, so zero prints as 0x0.
std::string hex(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Erased flash reads as 0xFF throughout. An empty vector also counts as erased.
bool all_erased(const std::vector<std::uint8_t>& bytes) {
  for (std::uint8_t b : bytes)
    if (b != 0xFF) return false;
  return true;
}

}  // namespace

std::optional<AppIdentity> app_identity(const SlotContents& slot) {
  if (slot.presence == AppPresence::none) return std::nullopt;
  // An image is there but does not describe itself; the default AppIdentity keeps this case apart
  // from an empty slot.
  if (!slot.app) return AppIdentity{};
  return AppIdentity{slot.app->project, slot.app->version};
}

ordered_json to_json(const BoardInfo& board) {
  // Starts as null so that a board without a readable table does not look like one whose table is
  // an empty array.
  ordered_json partitions = nullptr;
  if (board.partitions) {
    partitions = ordered_json::array();
    for (const Partition& p : *board.partitions)
      partitions.push_back({{"label", p.label},
                            {"type", partition_type_name(p.type)},
                            {"subtype", partition_subtype_name(p.type, p.subtype)},
                            {"offset", p.offset},
                            {"size", p.size}});
  }
  ordered_json app = nullptr;
  if (board.app.presence != AppPresence::none) {
    const auto& d = board.app.app;
    // Wrapping the text in ordered_json lets the nullptr in the other arm become a JSON null.
    app = {{"project", d ? ordered_json(d->project) : nullptr},
           {"version", d ? ordered_json(d->version) : nullptr},
           {"date", d ? ordered_json(d->date) : nullptr},
           {"time", d ? ordered_json(d->time) : nullptr},
           {"idf", d ? ordered_json(d->idf) : nullptr}};
  }
  ordered_json bootloader = nullptr;
  if (board.bootloader) bootloader = {{"version", board.bootloader->version}, {"idf", board.bootloader->idf}};
  return {{"chip", board.chip},
          {"revision", optional_text(board.revision)},
          {"mac", optional_text(board.mac)},
          {"flashSize", optional_text(board.flashSize)},
          {"protected", board.isProtected},
          {"partitions", partitions},
          {"running", optional_text(board.running)},
          {"app", app},
          {"bootloader", bootloader}};
}

std::vector<std::string> board_text(const BoardInfo& board) {
  const std::string unknown = "unknown";
  std::vector<std::string> lines;
  lines.push_back("Chip:        " + board.chip + (board.revision ? " (revision " + *board.revision + ")" : ""));
  lines.push_back("MAC:         " + board.mac.value_or(unknown));
  lines.push_back("Flash size:  " + board.flashSize.value_or(unknown));
  lines.push_back(std::string("Protected:   ") +
                  (board.isProtected ? "yes (secure boot, flash encryption or secure download mode): nothing more "
                                       "can be read"
                                     : "no"));
  // On a protected board the remaining fields hold only defaults; printing them would present
  // "App: none" as a finding.
  if (board.isProtected) return lines;
  if (!board.partitions) {
    lines.push_back("Partitions:  none found");
  } else {
    lines.push_back("Partitions:");
    char row[128];
    std::snprintf(row, sizeof row, "  %-16s %-5s %-10s %10s %10s", "Label", "Type", "Subtype", "Offset", "Size");
    lines.push_back(row);
    for (const Partition& p : *board.partitions) {
      // The columns add up to 57 characters and a label from parse_partition_table has at most 16,
      // so a row fits; snprintf would cut a longer one, not overrun the buffer.
      std::snprintf(row, sizeof row, "  %-16s %-5s %-10s %10s %10s", p.label.c_str(),
                    partition_type_name(p.type).c_str(), partition_subtype_name(p.type, p.subtype).c_str(),
                    hex(p.offset).c_str(), hex(p.size).c_str());
      lines.push_back(row);
    }
  }
  lines.push_back("Running:     " + board.running.value_or(unknown));
  // Tests the description, not the presence, so an image that does not describe itself goes to the
  // else branch, where it is told apart from an empty slot.
  if (board.app.app) {
    const AppDescription& a = *board.app.app;
    lines.push_back("App:         " + a.project + " " + a.version + " (built " + a.date + " " + a.time + ", ESP-IDF " +
                    a.idf + ")");
  } else {
    lines.push_back("App:         " +
                    std::string(board.app.presence == AppPresence::none ? "none" : "an application without a version"));
  }
  lines.push_back("Bootloader:  " + (board.bootloader ? "version " + std::to_string(board.bootloader->version) +
                                                            " (ESP-IDF " + board.bootloader->idf + ")"
                                                      : unknown));
  return lines;
}

// A failed read ends the function with the reader's error, and what was filled before it stays in
// the board. Success means only that no read failed: the table, the running slot and the
// bootloader may still be unset.
std::expected<void, FlashError> read_layout(BoardInfo& board, const FlashReader& read, std::uint32_t bootloader_offset,
                                            std::uint32_t flash_size) {
  // What lies past the flash cannot be read: a damaged table may point anywhere.
  const auto fits = [&](std::uint64_t address, std::uint64_t size) { return address + size <= flash_size; };
  // The sum in fits is 64-bit, so an address near the 32-bit limit cannot wrap round and pass:
  // 0xFFFFFFFF + 0x70 is compared as 0x10000006F. A missing bootloader range does not stop the
  // rest.
  if (fits(bootloader_offset, kBootloaderHeadSize)) {
    auto head = read(bootloader_offset, kBootloaderHeadSize);
    if (!head) return std::unexpected(head.error());
    board.bootloader = read_bootloader(*head);
  }
  if (!fits(kPartitionTableOffset, kPartitionTableSize)) return {};
  auto table_bytes = read(kPartitionTableOffset, kPartitionTableSize);
  if (!table_bytes) return std::unexpected(table_bytes.error());
  board.partitions = parse_partition_table(*table_bytes);
  if (!board.partitions) {
    // An erased table: nothing installed. Anything else: something is there that we cannot read.
    board.app.presence = all_erased(*table_bytes) ? AppPresence::none : AppPresence::unknown;
    return {};
  }
  std::vector<std::uint8_t> first, second;
  // Both copies must lie inside the partition and the flash, which takes 0x1000 + 32 = 0x1020
  // bytes. Otherwise the two vectors stay empty and running_slot falls back to the default slot.
  if (const Partition* ota = ota_data_partition(*board.partitions); ota != nullptr &&
                                                                    ota->size >= kOtaSecondCopy + kOtaCopySize &&
                                                                    fits(ota->offset, kOtaSecondCopy + kOtaCopySize)) {
    auto a = read(ota->offset, kOtaCopySize);
    if (!a) return std::unexpected(a.error());
    auto b = read(ota->offset + kOtaSecondCopy, kOtaCopySize);
    if (!b) return std::unexpected(b.error());
    first = std::move(*a);
    second = std::move(*b);
  }
  // The slot points into board.partitions, so that vector must not be changed or replaced while
  // the pointer is in use.
  const Partition* slot = running_slot(*board.partitions, first, second);
  if (slot == nullptr) return {};
  board.running = slot->label;
  // The label is already recorded, so a slot whose head lies past the flash is still named as
  // running. With 0x400000 bytes of flash, a slot at 0x3FFF00 is not read, since its head would
  // end at 0x400020.
  if (!fits(slot->offset, kAppHeadSize)) return {};
  auto head = read(slot->offset, kAppHeadSize);
  if (!head) return std::unexpected(head.error());
  board.app = read_app_slot(*head);
  return {};
}

std::string app_phrase(const SlotContents& slot) {
  if (slot.presence == AppPresence::none) return "nothing";
  if (!slot.app) return "an application without a version";
  const std::string& p = slot.app->project;
  const std::string& v = slot.app->version;
  // Either field can be empty in a valid description: both give "hello_world 1.5.0", the project
  // alone "hello_world", the version alone "version 1.5.0".
  return p.empty() ? (v.empty() ? "an application without a version" : "version " + v) : v.empty() ? p : p + " " + v;
}

std::string installed_line(const BoardInfo& board, const SlotContents& installing) {
  // Protection is checked first because the app of such a board was not read, and its default
  // contents would come out as "nothing".
  std::string left = board.isProtected ? "unknown (the board is protected)" : app_phrase(board.app);
  if (board.app.app && board.running) left += " (" + *board.running + ")";
  return "Installed: " + left + " \u2192 installing " + app_phrase(installing);
}

std::vector<std::string> replacement_warnings(const SlotContents& installed, const SlotContents& installing) {
  std::vector<std::string> lines;
  if (!installed.app || !installing.app) return lines;
  const AppDescription& was = *installed.app;
  const AppDescription& will = *installing.app;
  // A change of project hides the version check, since version numbers of different projects do
  // not compare; at most one warning results. If either project name is empty, the versions are
  // compared. The new version goes first, so "older" means a downgrade.
  if (!was.project.empty() && !will.project.empty() && was.project != will.project)
    lines.push_back("The board holds another project, " + was.project + "; this flash replaces it with " +
                    will.project + ".");
  else if (compare_versions(will.version, was.version) == VersionOrder::older)
    lines.push_back("This bundle's version " + will.version + " is older than the board's " + was.version +
                    ": the flash installs the older version.");
  return lines;
}

}  // namespace velmora
