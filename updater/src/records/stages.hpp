#pragma once
// The stages of a flash: the keys that events carry in their `stage` field and the labels shown
// for them. The page keeps the same labels for the same keys.
//
// How a tool line is given its stage: "connecting", "erasing", "hash of data verified" or
// "verifying" and "hard resetting" name theirs. A "writing at <address>" line names the image
// whose address text it contains (the tool prints each image's start address as it begins
// it); the tool reports the later blocks of an image at the address it has reached, which no
// image's address text names, so that address is looked up in the images' flash ranges (an
// address just past an image's end, which esptool 5 prints when the image is done, is that
// image's unless another image holds it); and a line that neither names is counted as writing
// firmware.

#include <array>
#include <string_view>

namespace velmora::stages {

inline constexpr std::string_view connecting = "connecting";
inline constexpr std::string_view erasing = "erasing flash";
inline constexpr std::string_view writing_bootloader = "writing bootloader";
inline constexpr std::string_view writing_partitions = "writing partitions";
inline constexpr std::string_view writing_firmware = "writing firmware";
inline constexpr std::string_view verifying = "verifying";
inline constexpr std::string_view complete = "complete";
// After the reset: listening for the new firmware's start.
inline constexpr std::string_view starting = "starting";

struct Stage {
  std::string_view key;
  std::string_view label;
};

// In the order a flash goes through them.
inline constexpr std::array<Stage, 8> all = {{
    {connecting, "Connecting"},
    {erasing, "Erasing flash"},
    {writing_bootloader, "Writing bootloader"},
    {writing_partitions, "Writing partitions"},
    {writing_firmware, "Writing firmware"},
    {verifying, "Verifying"},
    {complete, "Complete"},
    {starting, "Starting"},
}};

// What an event's progress measures (its `progressScope`).
inline constexpr std::string_view progress_of_image = "image";
inline constexpr std::string_view progress_of_flash = "flash";

// The label of a key; a key that is none of these is shown as it is.
constexpr std::string_view label_of(std::string_view key) {
  for (const Stage& stage : all)
    if (stage.key == key) return stage.label;
  return key;
}

}  // namespace velmora::stages
