#pragma once
// What a board's flash says about itself, read from its bytes alone: the partition table, which
// app slot the bootloader starts, the application and bootloader descriptors. Nothing here
// fails: bytes that do not hold what is looked for give nothing. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora {

using ByteSpan = std::span<const std::uint8_t>;

struct Partition {
  std::string label;
  std::uint8_t type = 0;  // 0x00 app, 0x01 data
  std::uint8_t subtype = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;

  friend bool operator==(const Partition&, const Partition&) = default;
};

inline constexpr std::uint32_t kPartitionTableOffset = 0x8000;
inline constexpr std::uint32_t kPartitionTableSize = 0xC00;  // the most entries a table can hold
inline constexpr std::uint32_t kOtaCopySize = 32;            // one copy of the OTA selection
inline constexpr std::uint32_t kOtaSecondCopy = 0x1000;
inline constexpr std::uint32_t kAppHeadSize = 0x120;        // the image header and the descriptor
inline constexpr std::uint32_t kBootloaderHeadSize = 0x70;  // its header and descriptor

// The entries of a partition table image; nothing for bytes that are not one (erased, garbage,
// an MD5 entry that does not match the entries before it).
std::optional<std::vector<Partition>> parse_partition_table(ByteSpan bytes);

// How the readable text and JSON name a partition's type and subtype: "app", "ota_0", "nvs",
// otherwise "0x40".
std::string partition_type_name(std::uint8_t type);
std::string partition_subtype_name(std::uint8_t type, std::uint8_t subtype);

bool is_app_slot(const Partition& p);
const Partition* find_partition(const std::vector<Partition>& table, std::uint8_t type, std::uint8_t subtype);
// The data/ota partition, whose two copies choose the OTA slot.
const Partition* ota_data_partition(const std::vector<Partition>& table);
// The slot a fresh board starts: factory, else ota_0.
const Partition* default_app_slot(const std::vector<Partition>& table);

// The slot the bootloader starts, as its own rule picks it from the two OTA copies (each 32
// bytes; either may be empty when it could not be read).
const Partition* running_slot(const std::vector<Partition>& table, ByteSpan first_copy, ByteSpan second_copy);

// An application's own description, at 0x20 of its image. Fields NUL-terminated within their
// field; bytes a terminal would act on are shown as "?".
struct AppDescription {
  std::string project, version, date, time, idf;

  friend bool operator==(const AppDescription&, const AppDescription&) = default;
};

// What an app slot holds.
enum class AppPresence {
  none,     // erased: no image starts there
  unknown,  // an image without a description (built without the framework)
  known,
};

struct SlotContents {
  AppPresence presence = AppPresence::none;
  std::optional<AppDescription> app;  // when known

  friend bool operator==(const SlotContents&, const SlotContents&) = default;
};

// From the first bytes of an app slot or an app image file (kAppHeadSize is enough).
SlotContents read_app_slot(ByteSpan head);

struct BootloaderDescription {
  std::uint32_t version = 0;
  std::string idf;

  friend bool operator==(const BootloaderDescription&, const BootloaderDescription&) = default;
};

// From the first bytes of the bootloader image (kBootloaderHeadSize is enough); older
// bootloaders carry none.
std::optional<BootloaderDescription> read_bootloader(ByteSpan head);

// The first bytes of one image of a bundle (kPartitionTableSize is enough for all of the above).
struct ImageHead {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;  // empty when the image could not be read
};

// Which application a bundle installs: the image at the app slot its own partition table starts
// first (factory, else ota_0), or else the image that describes itself as an app. The image at
// `bootloader_offset` is never taken for the app.
SlotContents app_of_images(std::span<const ImageHead> images, std::optional<std::uint32_t> bootloader_offset);

}  // namespace velmora
