#pragma once
// The built-in engine's writing half: the images checked against the board's flash, the erase,
// and each image patched, compared with what the board holds, compressed, written in blocks (only
// the blocks that changed) and checked by MD5. Not thread-safe: one per flash, on its thread.

#include <esp_loader.h>

#include <cstdint>
#include <expected>
#include <optional>

#include "bundle/flash_plan.hpp"
#include "flash/builtin/changes.hpp"
#include "flash/builtin/chips.hpp"
#include "flash/builtin/failures.hpp"
#include "flash/builtin/image_header.hpp"
#include "flash/builtin/loader_port.hpp"
#include "flash/builtin/report.hpp"
#include "flash/progress.hpp"
#include "records/records.hpp"

namespace velmora {

// Two images that share a byte: the later would overwrite part of the earlier after its MD5 check
// had passed. Refused ("bundle_invalid", both names and ranges in the help) before the port is
// opened. Pure.
std::expected<void, FlashError> check_no_overlap(const FlashPlan& plan);

class ImageWriter {
 public:
  struct Board {
    const std::string& port;  // as the user gave it, for the messages
    const ChipInfo& chip;
    std::optional<std::uint32_t> flash_size;  // detected; nothing when the flash did not say
    std::uint32_t room = 0;                   // the size every image must fit, as the library has it
    bool secure = false;                      // secure boot or download mode: headers stay as they are
    bool stub = false;
    // Unless the whole flash is erased: images the board holds already are left as they are,
    // and of the others only the blocks that differ are written.
    bool skip_unchanged = true;
    std::uint32_t compare_block = kCompareBlock;
  };

  ImageWriter(esp_loader_t& loader, LoaderPort& port, EngineReport& report, const FlashPlan& plan, Board board,
              HeaderSettings header);

  // Every image must end inside the flash ("flash_too_small") and no two may share a byte
  // ("bundle_invalid"), before anything is written.
  std::expected<void, FlashError> check_fits() const;
  // The erase when the plan asks for it, or else the comparison with the flash; then each image
  // in plan order.
  std::expected<void, FlashError> write_all();
  // After write_all(): the board held every image already, and nothing was written.
  bool wrote_nothing() const { return !touched_; }

 private:
  struct Sent {
    std::uint64_t raw = 0;   // bytes of the image written
    std::uint64_t wire = 0;  // bytes sent for them (compressed or not)
  };
  // One image as it will be written: patched, with its MD5, and what of it differs from the flash.
  struct Work {
    ImageSource source;
    std::string md5;
    std::optional<ImageChanges> changes;  // nothing: written whole, uncompared
  };

  std::expected<void, FlashError> erase();
  std::expected<Work, FlashError> open_image(std::size_t index);
  std::expected<void, FlashError> compare(std::size_t index, Work& work);
  std::expected<void, FlashError> write_image(std::size_t index, Work& work);
  std::expected<void, FlashError> write_whole(std::size_t index, Work& work);
  std::expected<void, FlashError> write_changes(std::size_t index, Work& work);
  // `at`: where in the image the `size` bytes sent start; `before`: bytes of the image written
  // before them, for the bar.
  std::expected<Sent, FlashError> send_compressed(std::size_t index, std::uint64_t at,
                                                  std::vector<std::uint8_t>& stream, std::uint64_t size,
                                                  std::uint64_t before);
  std::expected<Sent, FlashError> send_raw(std::size_t index, const ImageSource& source, std::uint64_t at,
                                           std::uint64_t size, std::uint64_t before);
  std::expected<void, FlashError> verify(std::size_t index, std::uint64_t size, const std::string& md5);
  void block_done(std::size_t index, std::uint64_t address, std::uint64_t done, std::uint64_t total);
  std::unexpected<FlashError> fail(EngineStep step, esp_loader_error_t error);

  esp_loader_t& loader_;
  LoaderPort& port_;
  EngineReport& report_;
  const FlashPlan& plan_;
  Board board_;
  HeaderSettings header_;
  FlashProgress bar_;
  std::vector<std::uint64_t> to_write_;  // bytes each image writes, as the bar counts them
  bool touched_ = false;                 // something was erased or written
};

}  // namespace velmora
