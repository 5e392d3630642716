/*
 * Decodes the partition table, the OTA selection and the image descriptors of an ESP flash from
 * bytes that the caller has already read. On a board, the parsed table and the two OTA copies go
 * to running_slot, and the head of the slot it picks goes to read_app_slot. For a bundle,
 * app_of_images uses the same parsers but starts from the default slot, as there is no OTA state
 * to consult. Lookups return pointers into the caller's table, so they last only as long as that
 * vector stays unchanged.
 */
#include "board/layout.hpp"

#include <md5_hash.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace velmora {
namespace {

// These are values as le16 and le32 return them; in flash the low byte comes first, so 0x50AA is
// stored as AA 50.
constexpr std::uint16_t kEntryMagic = 0x50AA, kMd5Magic = 0xEBEB;
constexpr std::size_t kEntrySize = 32;
constexpr std::uint32_t kAppMagic = 0xABCD5432;
constexpr std::uint8_t kImageMagic = 0xE9, kBootloaderMagic = 0x50;
constexpr std::size_t kDescriptorAt = 0x20;
constexpr std::uint8_t kTypeApp = 0x00, kTypeData = 0x01;
constexpr std::uint8_t kFactory = 0x00, kOta0 = 0x10, kOtaLast = 0x1F, kTest = 0x20, kDataOta = 0x00;
// OTA states the bootloader skips: invalid and aborted.
constexpr std::uint32_t kOtaInvalid = 3, kOtaAborted = 4;

// Does no bounds check: the caller must make sure that four bytes exist from `at`. Each byte is
// widened before its shift, because a top byte shifted by 24 as a plain int could run into the
// sign bit.
std::uint32_t le32(ByteSpan b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(ByteSpan b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

// A text field ends at its first NUL or at the field's end; a byte that is not printable ASCII
// becomes "?", so a damaged field can neither break a line nor pass for other text.
std::string field_text(ByteSpan b, std::size_t at, std::size_t size) {
  std::string text;
  for (std::size_t i = at; i < at + size && i < b.size() && b[i] != 0; ++i)
    text += (b[i] >= 0x20 && b[i] < 0x7F) ? static_cast<char>(b[i]) : '?';
  return text;
}

bool all_erased(ByteSpan b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0xFF; });
}

}  // namespace

// Erased and damaged tables both give nullopt; a caller that must tell them apart has to look at
// the bytes, as read_layout does. A table without an MD5 entry is accepted.
std::optional<std::vector<Partition>> parse_partition_table(ByteSpan bytes) {
  std::vector<Partition> table;
  for (std::size_t at = 0; at + kEntrySize <= bytes.size(); at += kEntrySize) {
    const ByteSpan entry = bytes.subspan(at, kEntrySize);
    const std::uint16_t magic = le16(entry, 0);
    if (magic == kEntryMagic) {
      // The initialisers follow the member order of Partition, not the order in flash, where the
      // label comes last, at byte 12.
      table.push_back({field_text(entry, 12, 16), entry[2], entry[3], le32(entry, 4), le32(entry, 8)});
    } else if (magic == kMd5Magic) {
      MD5Context context;
      MD5Init(&context);
      // The digest covers all the bytes before this entry, so after three partitions it is taken
      // over 96 bytes. It is compared with the second half of the entry.
      MD5Update(&context, bytes.data(), static_cast<unsigned>(at));
      std::array<std::uint8_t, 16> digest{};
      MD5Final(digest.data(), &context);
      if (!std::equal(digest.begin(), digest.end(), entry.begin() + 16)) return std::nullopt;
    } else if (all_erased(entry)) {
      // The first erased entry ends the table; whatever follows it is not looked at.
      break;
    } else {
      return std::nullopt;
    }
  }
  if (table.empty()) return std::nullopt;
  return table;
}

std::string partition_type_name(std::uint8_t type) {
  if (type == kTypeApp) return "app";
  if (type == kTypeData) return "data";
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", type);
  return text;
}

std::string partition_subtype_name(std::uint8_t type, std::uint8_t subtype) {
  if (type == kTypeApp) {
    if (subtype == kFactory) return "factory";
    // The slot number is the distance from 0x10, so subtype 0x12 is named ota_2.
    if (subtype >= kOta0 && subtype <= kOtaLast) return "ota_" + std::to_string(subtype - kOta0);
    if (subtype == kTest) return "test";
  } else if (type == kTypeData) {
    static constexpr std::array<std::pair<std::uint8_t, const char*>, 11> kData = {{{0x00, "ota"},
                                                                                    {0x01, "phy"},
                                                                                    {0x02, "nvs"},
                                                                                    {0x03, "coredump"},
                                                                                    {0x04, "nvs_keys"},
                                                                                    {0x05, "efuse"},
                                                                                    {0x06, "undefined"},
                                                                                    {0x80, "esphttpd"},
                                                                                    {0x81, "fat"},
                                                                                    {0x82, "spiffs"},
                                                                                    {0x83, "littlefs"}}};
    for (const auto& [code, name] : kData)
      if (code == subtype) return name;
  }
  // Reached for codes without a name and for types other than app and data, whose subtypes have no
  // names here.
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", subtype);
  return text;
}

bool is_app_slot(const Partition& p) { return p.type == kTypeApp; }

// With duplicates the first entry in table order wins. Callers must be ready for null.
const Partition* find_partition(const std::vector<Partition>& table, std::uint8_t type, std::uint8_t subtype) {
  for (const Partition& p : table)
    if (p.type == type && p.subtype == subtype) return &p;
  return nullptr;
}

const Partition* ota_data_partition(const std::vector<Partition>& table) {
  return find_partition(table, kTypeData, kDataOta);
}

const Partition* default_app_slot(const std::vector<Partition>& table) {
  if (const Partition* factory = find_partition(table, kTypeApp, kFactory)) return factory;
  return find_partition(table, kTypeApp, kOta0);
}

namespace {

// The sequence number of one OTA copy, when the bootloader would count it.
std::optional<std::uint32_t> valid_sequence(ByteSpan copy) {
  // Also handles the empty span that stands for a copy that was not read, before le32 indexes into
  // it.
  if (copy.size() < kOtaCopySize) return std::nullopt;
  const std::uint32_t sequence = le32(copy, 0), state = le32(copy, 24), crc = le32(copy, 28);
  if (sequence == 0xFFFFFFFF || state == kOtaInvalid || state == kOtaAborted) return std::nullopt;
  // The checksum covers only the four sequence bytes, so a change of state does not invalidate it.
  // zlib inverts the start value, so passing 0xFFFFFFFF starts its register at zero.
  if (crc32(0xFFFFFFFF, copy.data(), 4) != crc) return std::nullopt;
  return sequence;
}

}  // namespace

const Partition* running_slot(const std::vector<Partition>& table, ByteSpan first_copy, ByteSpan second_copy) {
  std::uint32_t slots = 0;
  for (const Partition& p : table)
    if (p.type == kTypeApp && p.subtype >= kOta0 && p.subtype <= kOtaLast) ++slots;
  const auto a = valid_sequence(first_copy), b = valid_sequence(second_copy);
  // Without OTA data, OTA slots or a valid copy there is nothing to choose by. Leaving here also
  // keeps a zero slot count away from the modulo below.
  if (ota_data_partition(table) == nullptr || slots == 0 || (!a && !b)) return default_app_slot(table);
  const std::uint32_t sequence = std::max(a.value_or(0), b.value_or(0));
  // A copy can pass its checksum with sequence 0, and subtracting 1 from that would wrap round.
  if (sequence == 0) return default_app_slot(table);
  // Sequences count from 1 and cycle through the slots: with two slots, 5 gives (5 - 1) % 2 = 0,
  // so ota_0, and 6 gives ota_1. The result is null when the table lacks that number, for instance
  // when it holds only ota_0 and ota_2 and the sequence is 2.
  return find_partition(table, kTypeApp, static_cast<std::uint8_t>(kOta0 + (sequence - 1) % slots));
}

SlotContents read_app_slot(ByteSpan head) {
  if (head.empty() || head[0] != kImageMagic) return {};
  // The size test must come first, as le32 does not check bounds. 0x20 + 0x90 = 0xB0 bytes reach
  // the end of the last field read, the 32 bytes at 0x70.
  if (head.size() < kDescriptorAt + 0x90 || le32(head, kDescriptorAt) != kAppMagic) return {AppPresence::unknown, {}};
  const ByteSpan d = head.subspan(kDescriptorAt);
  // The order is that of AppDescription's members: in the image the version precedes the project
  // and the time precedes the date, so the offsets do not rise steadily.
  return {AppPresence::known, AppDescription{field_text(d, 0x30, 32), field_text(d, 0x10, 32), field_text(d, 0x60, 16),
                                             field_text(d, 0x50, 16), field_text(d, 0x70, 32)}};
}

std::optional<BootloaderDescription> read_bootloader(ByteSpan head) {
  // An app descriptor does not pass for a bootloader's: its magic is stored low byte first and so
  // begins with 0x32, not 0x50. The 40 bytes checked for end with the 32-byte text at offset 8.
  if (head.size() < kDescriptorAt + 40 || head[0] != kImageMagic || head[kDescriptorAt] != kBootloaderMagic)
    return std::nullopt;
  return BootloaderDescription{le32(head, kDescriptorAt + 4), field_text(head, kDescriptorAt + 8, 32)};
}

SlotContents app_of_images(std::span<const ImageHead> images, std::optional<std::uint32_t> bootloader_offset) {
  // The table at its usual place first: an app's own data could, by chance, look like one.
  std::vector<const ImageHead*> order;
  for (const ImageHead& image : images)
    if (image.address == kPartitionTableOffset)
      order.insert(order.begin(), &image);
    else
      order.push_back(&image);
  for (const ImageHead* table_image : order)
    if (const auto table = parse_partition_table(table_image->bytes)) {
      // The image must start exactly at the slot's offset; its contents are then returned even if
      // they are no app. If no image does, the scan below decides, and later tables are not tried.
      if (const Partition* slot = default_app_slot(*table))
        for (const ImageHead& image : images)
          if (image.address == slot->offset) return read_app_slot(image.bytes);
      break;
    }
  SlotContents found;
  for (const ImageHead& image : images) {
    // When no offset is given the comparison is false for every image, so none is skipped.
    if (image.address == bootloader_offset) continue;
    SlotContents slot = read_app_slot(image.bytes);
    if (slot.presence == AppPresence::known) return slot;
    // An image that describes nothing: an app that does not say its name.
    if (slot.presence == AppPresence::unknown && !read_bootloader(image.bytes)) found = slot;
  }
  // Reached when no scanned image describes itself as an app: the result is unknown if one looked
  // like an undescribed app, otherwise none.
  return found;
}

}  // namespace velmora
