/*
 * Writes a plan's images to the board and proves each write by MD5. check_no_overlap needs only
 * the plan; check_fits needs the board too, and must run before write_all because its error says
 * nothing was written. write_all erases if asked, opens and compares the images, then writes them
 * one by one, whole or only in the stretches that differ. The Work made for each image carries its
 * patched source, its MD5 and the comparison from one phase to the next. touched_ records that
 * flash may have changed, which fail passes on when it describes an error.
 */
#include "flash/builtin/writer.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bundle/address.hpp"
#include "flash/builtin/image_payload.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "records/errors.hpp"

namespace velmora {
namespace {

// Bytes per write command, for the chip's own loader and for the stub. The size announced when a
// write starts must be the one the data is then cut into.
constexpr std::uint32_t kRomBlock = 1024;
constexpr std::uint32_t kStubBlock = 16 * 1024;
// The chip's own loader addresses flash with 24 bits.
constexpr std::uint64_t kRomAddressLimit = 16 * 1024 * 1024;

// Sizes as they will be written, rounded up to 4 bytes: 5 becomes 8. They weight the progress bar
// until write_all knows better.
std::vector<std::uint64_t> image_sizes(const FlashPlan& plan) {
  std::vector<std::uint64_t> sizes;
  for (const FlashImage& image : plan.images) sizes.push_back((image.size + 3) / 4 * 4);
  return sizes;
}

std::string file_name(const std::string& path) { return utf8_from_path(path_from_utf8(path).filename()); }

// Uses the steady clock, so a change of the system time during a flash does not distort the
// result.
std::string seconds_since(std::chrono::steady_clock::time_point start) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", s);
  return text;
}

// The end shown is the last byte of the file itself, without padding: 5 bytes at 0x1000 read as
// 0x1000 to 0x1004, though the write reaches 0x1007. The size must not be zero, or the end would
// come before the start; check_no_overlap skips empty images for that reason too.
std::string range_text(const FlashImage& image) {
  return file_name(image.path) + " (" + address_text(image.address) + " to " +
         address_text(static_cast<std::uint32_t>(image.address + image.size - 1)) + ")";
}

}  // namespace

// Compares each pair once, whatever the order of the plan. Both ends are exclusive, so images that
// merely touch pass: 5 bytes at 0x1000 end at 0x1008, and another image may start right there.
std::expected<void, FlashError> check_no_overlap(const FlashPlan& plan) {
  for (std::size_t i = 0; i < plan.images.size(); ++i)
    for (std::size_t j = i + 1; j < plan.images.size(); ++j) {
      const FlashImage& a = plan.images[i];
      const FlashImage& b = plan.images[j];
      if (a.size == 0 || b.size == 0) continue;
      // Each is written padded to 4 bytes.
      const std::uint64_t a_end = std::uint64_t{a.address} + (a.size + 3) / 4 * 4;
      const std::uint64_t b_end = std::uint64_t{b.address} + (b.size + 3) / 4 * 4;
      if (a.address < b_end && b.address < a_end)
        return std::unexpected(errors::manifest_invalid(range_text(a) + " and " + range_text(b) +
                                                        " overlap: the second would overwrite part of the first."));
    }
  return {};
}

ImageWriter::ImageWriter(esp_loader_t& loader, LoaderPort& port, EngineReport& report, const FlashPlan& plan,
                         Board board, HeaderSettings header)
    : loader_(loader),
      port_(port),
      report_(report),
      plan_(plan),
      board_(board),
      header_(header),
      bar_(FlashProgress::erase_weight(plan.eraseAll, board.flash_size.value_or(4 * 1024 * 1024)), image_sizes(plan)) {}

// Turns a library error into the one the user sees. Taking the port's link error also clears it,
// so a broken link is told apart from a board that answered badly and is not reported again for a
// later failure.
std::unexpected<FlashError> ImageWriter::fail(EngineStep step, esp_loader_error_t error) {
  // A stop request fails the command it interrupts: that is no fault of the board.
  if (report_.stopped()) return std::unexpected(errors::interrupted());
  return std::unexpected(engine_failure({step, error, port_.take_link_error(), BootLog::nothing, touched_}, board_.port,
                                        board_.chip.display));
}

// Judges by the sizes in the plan, before the files are opened here. An image that ends exactly at
// the limit fits.
std::expected<void, FlashError> ImageWriter::check_fits() const {
  for (const FlashImage& image : plan_.images) {
    // In 64 bits: an address near 4 GiB must not wrap round to the start of the flash.
    const std::uint64_t end = std::uint64_t{image.address} + (image.size + 3) / 4 * 4;
    // Without the stub the 24-bit address limit applies as well, even on a board with more flash.
    const bool too_far = end > board_.room || (!board_.stub && image.size > 0 && end > kRomAddressLimit);
    if (!too_far) continue;
    // Names the limit that really applied: 32 MB of room without the stub is reported as 16 MB.
    const std::uint64_t room = std::min<std::uint64_t>(board_.room, board_.stub ? board_.room : kRomAddressLimit);
    return std::unexpected(errors::flash_too_small(file_name(image.path) + " (" + std::to_string(image.size) +
                                                   " bytes at " + address_text(image.address) +
                                                   ") does not fit the board's " + flash_size_text(room) +
                                                   " of flash. Nothing was written. Choose the bundle made " +
                                                   "for a board with " + flash_size_text(room) + " of flash."));
  }
  return {};
}

std::expected<void, FlashError> ImageWriter::write_all() {
  // After a full erase the old contents are gone, so comparing would only cost time.
  const bool skipping = board_.skip_unchanged && !plan_.eraseAll;
  if (plan_.eraseAll)
    if (auto erased = erase(); !erased) return erased;
  // Every image is opened and, when skipping, compared before anything is written: the bar then
  // counts only the bytes that will be written.
  std::vector<Work> work;
  // Holds, for each image, the bytes that will really be sent to flash, before compression.
  // block_done divides by these for its percentage.
  to_write_.assign(plan_.images.size(), 0);
  for (std::size_t i = 0; i < plan_.images.size(); ++i) {
    if (report_.stopped()) return std::unexpected(errors::interrupted());
    auto opened = open_image(i);
    if (!opened) return std::unexpected(opened.error());
    // Each image adds one entry, empty ones included, so work[i] belongs to plan_.images[i] in the
    // loop that writes.
    work.push_back(std::move(*opened));
    if (skipping)
      if (auto compared = compare(i, work.back()); !compared) return compared;
    const Work& w = work.back();
    // No comparison result means the whole image is written; otherwise only its differing
    // stretches count towards the bar.
    if (!w.changes) {
      to_write_[i] = w.source.padded_size();
    } else {
      for (const Stretch& s : w.changes->stretches) to_write_[i] += s.size;
    }
  }
  // The bar built from full image sizes is replaced by one over the real work. Its erase weight is
  // 0 because skipping rules out a full erase.
  if (skipping) bar_ = FlashProgress(0, to_write_);
  for (std::size_t i = 0; i < plan_.images.size(); ++i) {
    if (report_.stopped()) return std::unexpected(errors::interrupted());
    if (auto written = write_image(i, work[i]); !written) return written;
  }
  return {};
}

std::expected<void, FlashError> ImageWriter::erase() {
  report_.say("Erasing flash (this may take a while)...", stages::erasing);
  const auto start = std::chrono::steady_clock::now();
  // Set before the command goes out: an erase that fails halfway may already have changed the
  // flash.
  touched_ = true;
  if (const auto error = esp_loader_flash_erase(&loader_); error != ESP_LOADER_SUCCESS)
    return fail(EngineStep::erase, error);
  report_.progress(bar_.after_erase());
  report_.say("Chip erase completed successfully in " + seconds_since(start) + "s");
  return {};
}

// Prepares one image in a fixed order: open, patch the header, then take the MD5. Hashing before
// the patch would make verify reject a correctly written image.
std::expected<ImageWriter::Work, FlashError> ImageWriter::open_image(std::size_t index) {
  const FlashImage& image = plan_.images[index];
  auto source = ImageSource::open(image.path);
  if (!source) return std::unexpected(errors::image_missing(image.path));
  // Nothing to patch or hash; write_image later reports the image as skipped.
  if (source->padded_size() == 0) return Work{std::move(*source), "", std::nullopt};
  // Shifting by 20 turns bytes into whole mebibytes, so 4194304 becomes "4MB" for the lookup. An
  // unknown size stays empty and the patch then keeps the image's own code.
  const auto code = board_.flash_size ? flash_size_code(std::to_string(*board_.flash_size >> 20) + "MB") : std::nullopt;
  auto patched = patch_image_header(*source, image.address, board_.chip, header_, code, board_.secure);
  if (!patched) return std::unexpected(errors::image_missing(image.path));
  if (*patched == PatchResult::malformed)
    report_.say("The header of " + file_name(image.path) + " does not fit its size; it is written as it is.");
  // Asks for the MD5 only. Compression waits until write_whole, so the streams of several images
  // are not held in memory at once.
  auto md5 = prepare_payload(*source, false);
  if (!md5) return std::unexpected(errors::image_missing(image.path));
  return Work{std::move(*source), std::move(md5->md5), std::nullopt};
}

// Leaves its verdict in work.changes: empty means write everything, `same` means write nothing,
// anything else lists the stretches to write.
std::expected<void, FlashError> ImageWriter::compare(std::size_t index, Work& work) {
  const FlashImage& image = plan_.images[index];
  const std::uint64_t size = work.source.padded_size();
  if (size == 0) return {};
  // Blocks are erased whole: only an image that starts on a sector can be written in part.
  const bool aligned = image.address % 4096 == 0;
  // Stays empty for an unaligned image, for which only a complete match is used below.
  std::vector<std::string> blocks;
  if (aligned) {
    auto md5s = block_md5s(work.source, board_.compare_block);
    if (!md5s) return std::unexpected(errors::image_missing(image.path));
    blocks = std::move(*md5s);
  }
  // The MD5 of the whole image and those of its blocks go in together. With 10 of 64 blocks
  // changed the image is written in part; with 64 of 64 the result is dropped and it is written
  // whole.
  auto changes = compare_with_flash(loader_, port_, image.address, size, work.md5, blocks, board_.compare_block);
  if (!changes) return fail(EngineStep::verify, changes.error());
  if (changes->same) {
    report_.say(file_name(image.path) + " is already on the board.");
    // Storing the result is what makes write_image pass over this image.
    work.changes = std::move(*changes);
    return {};
  }
  // An unaligned image, or one that changed everywhere, is written as before: whole, compressed
  // in one stream.
  if (aligned && changes->changed < changes->blocks) work.changes = std::move(*changes);
  return {};
}

std::expected<void, FlashError> ImageWriter::write_image(std::size_t index, Work& work) {
  const FlashImage& image = plan_.images[index];
  if (work.source.padded_size() == 0) {
    report_.say("Skipping " + file_name(image.path) + ": it is empty.", image.stageLabel);
    return {};
  }
  // No verify is needed here, since the comparison has just matched the flash.
  if (work.changes && work.changes->same) return {};
  return work.changes ? write_changes(index, work) : write_whole(index, work);
}

std::expected<void, FlashError> ImageWriter::write_whole(std::size_t index, Work& work) {
  const FlashImage& image = plan_.images[index];
  // The chip's own loader on the ESP8266 has no inflater; every chip here has one.
  auto payload = prepare_payload(work.source, true);
  // A read can still fail now, because the file is read again after open_image.
  if (!payload) return std::unexpected(errors::image_missing(image.path));
  const std::uint64_t size = work.source.padded_size();
  const auto start = std::chrono::steady_clock::now();
  // One of the two branches below fills this in before it is looked at.
  std::expected<Sent, FlashError> sent;
  if (payload->compressed) {
    report_.say(
        "Compressed " + std::to_string(size) + " bytes to " + std::to_string(payload->compressed->size()) + "...",
        image.stageLabel);
    sent = send_compressed(index, 0, *payload->compressed, size, 0);
  } else {
    sent = send_raw(index, work.source, 0, size, 0);
  }
  if (!sent) return std::unexpected(sent.error());
  const std::string what = payload->compressed ? " (" + std::to_string(sent->wire) + " compressed)" : "";
  report_.say("Wrote " + std::to_string(size) + " bytes" + what + " at " + address_text(image.address) + " in " +
              seconds_since(start) + " seconds...");
  // Checks against the MD5 taken in open_image, so a file altered between then and the write is
  // caught as a mismatch.
  return verify(index, size, work.md5);
}

// Sends each differing stretch as a flash write of its own, with its own start and finish, and
// leaves the other blocks alone.
std::expected<void, FlashError> ImageWriter::write_changes(std::size_t index, Work& work) {
  const FlashImage& image = plan_.images[index];
  const ImageChanges& changes = *work.changes;
  const std::uint64_t size = work.source.padded_size();
  const auto start = std::chrono::steady_clock::now();
  report_.say(std::to_string(changes.changed) + " of " + std::to_string(changes.blocks) + " blocks of " +
                  file_name(image.path) + " differ from the board's flash.",
              image.stageLabel);
  // `done` counts image bytes and `wire` the bytes sent after compression. `done` also tells each
  // stretch where the bar stands: after 8192 of 12288 bytes the next one starts from 66 %.
  std::uint64_t done = 0;
  std::uint64_t wire = 0;
  for (const Stretch& stretch : changes.stretches) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stretch.size));
    if (auto read = work.source.read(stretch.at, bytes); !read)
      return std::unexpected(errors::image_missing(image.path));
    // Gives nothing when compression does not pay; send_raw then reads the stretch from the source
    // again.
    auto stream = compress_if_smaller(bytes);
    auto sent = stream ? send_compressed(index, stretch.at, *stream, stretch.size, done)
                       : send_raw(index, work.source, stretch.at, stretch.size, done);
    if (!sent) return std::unexpected(sent.error());
    done += sent->raw;
    wire += sent->wire;
  }
  report_.say("Wrote " + std::to_string(done) + " of " + std::to_string(size) + " bytes (" +
              std::to_string(changes.changed) + " of " + std::to_string(changes.blocks) + " blocks changed; " +
              std::to_string(wire) + " bytes sent) at " + address_text(image.address) + " in " + seconds_since(start) +
              " seconds...");
  // Covers the full image, including the blocks that were not written, so a wrong verdict on one
  // of those would show here.
  return verify(index, size, work.md5);
}

// `done` and `total` count across the whole image, not one stretch, so the percentage does not
// start again with each stretch.
void ImageWriter::block_done(std::size_t index, std::uint64_t address, std::uint64_t done, std::uint64_t total) {
  const FlashImage& image = plan_.images[index];
  report_.progress(bar_.during_image(index, done));
  // The guard avoids a division by zero when nothing is to be written.
  const auto percent = total == 0 ? 100 : done * 100 / total;
  // Rounds the address down to 1 KiB. Callers pass the last byte written, so a block ending just
  // before 0x11000 shows as 0x10C00.
  report_.say("Writing at " + address_text(static_cast<std::uint32_t>(address) & ~0x3FFu) + "... (" +
                  std::to_string(percent) + " %)",
              image.stageLabel);
}

// `at` is relative to the image and `before` is what earlier stretches have already written.
// `size` is the length after inflating, and `stream` is what is cut into blocks.
std::expected<ImageWriter::Sent, FlashError> ImageWriter::send_compressed(std::size_t index, std::uint64_t at,
                                                                          std::vector<std::uint8_t>& stream,
                                                                          std::uint64_t size, std::uint64_t before) {
  const std::uint32_t block = board_.stub ? kStubBlock : kRomBlock;
  const std::uint64_t offset = plan_.images[index].address + at;
  esp_loader_flash_deflate_cfg_t cfg{};
  cfg.offset = static_cast<std::uint32_t>(offset);
  // The library needs both lengths: the space the data fills in flash and the bytes that will
  // arrive.
  cfg.image_size = static_cast<std::uint32_t>(size);
  cfg.compressed_size = static_cast<std::uint32_t>(stream.size());
  cfg.block_size = block;
  touched_ = true;
  if (const auto error = esp_loader_flash_deflate_start(&loader_, &cfg); error != ESP_LOADER_SUCCESS)
    return fail(EngineStep::write, error);
  for (std::size_t sent = 0; sent < stream.size(); sent += block) {
    // A stop takes effect between blocks and leaves without the finish command.
    if (report_.stopped()) return std::unexpected(errors::interrupted());
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(block, stream.size() - sent));
    if (const auto error = esp_loader_flash_deflate_write(&loader_, &cfg, stream.data() + sent, n);
        error != ESP_LOADER_SUCCESS)
      return fail(EngineStep::write, error);
    // How much of the image this much of the stream holds, near enough for a bar.
    const std::uint64_t raw = size * (sent + n) / stream.size();
    // The estimate is proportional: for 100000 bytes in a stream of 40000, the first 16384 count
    // as 40960. The last block brings it to exactly `size`. Subtracting at most 1 gives the last
    // byte's address without stepping below the offset when the estimate is 0.
    block_done(index, offset + raw - std::min<std::uint64_t>(raw, 1), before + raw, to_write_[index]);
  }
  if (const auto error = esp_loader_flash_deflate_finish(&loader_, &cfg); error != ESP_LOADER_SUCCESS)
    return fail(EngineStep::write, error);
  return Sent{size, stream.size()};
}

// Sends a range uncompressed, reading one block at a time through the source, so the patched
// header and the padding are included.
std::expected<ImageWriter::Sent, FlashError> ImageWriter::send_raw(std::size_t index, const ImageSource& source,
                                                                   std::uint64_t at, std::uint64_t size,
                                                                   std::uint64_t before) {
  const std::uint32_t block = board_.stub ? kStubBlock : kRomBlock;
  const std::uint64_t offset = plan_.images[index].address + at;
  esp_loader_flash_cfg_t cfg{};
  cfg.offset = static_cast<std::uint32_t>(offset);
  cfg.image_size = static_cast<std::uint32_t>(size);
  cfg.block_size = block;
  cfg.skip_verify = true;  // checked afterwards, the same way as a compressed image
  touched_ = true;
  if (const auto error = esp_loader_flash_start(&loader_, &cfg); error != ESP_LOADER_SUCCESS)
    return fail(EngineStep::write, error);
  std::vector<std::uint8_t> chunk(block);
  // The last block may be short: 40000 bytes through the stub go as 16384, 16384 and 7232.
  for (std::uint64_t done = 0; done < size; done += block) {
    if (report_.stopped()) return std::unexpected(errors::interrupted());
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(block, size - done));
    if (auto read = source.read(at + done, {chunk.data(), n}); !read)
      return std::unexpected(errors::image_missing(plan_.images[index].path));
    if (const auto error = esp_loader_flash_write(&loader_, &cfg, chunk.data(), n); error != ESP_LOADER_SUCCESS)
      return fail(EngineStep::write, error);
    block_done(index, offset + done + n - 1, before + done + n, to_write_[index]);
  }
  if (const auto error = esp_loader_flash_finish(&loader_, &cfg); error != ESP_LOADER_SUCCESS)
    return fail(EngineStep::write, error);
  // Without compression the bytes sent equal the bytes written.
  return Sent{size, size};
}

// Has the board hash `size` bytes of its flash and compares the result with `md5`. The size must
// be the padded one, because the MD5 was taken over the padding too.
std::expected<void, FlashError> ImageWriter::verify(std::size_t index, std::uint64_t size, const std::string& md5) {
  const FlashImage& image = plan_.images[index];
  // The MD5 goes over as its 32 hexadecimal characters, not as 16 raw bytes.
  const auto error = esp_loader_flash_verify_known_md5(&loader_, image.address, static_cast<std::uint32_t>(size),
                                                       reinterpret_cast<const std::uint8_t*>(md5.data()));
  // A mismatch means the check ran and the contents differ, so it gets its own error; other
  // failures concern the command or the link and go through fail.
  if (error == ESP_LOADER_ERROR_INVALID_MD5) {
    const std::string what = "The flash at " + address_text(image.address) + " does not hold " + file_name(image.path) +
                             " as it was written";
    report_.say(what + " (MD5 mismatch).", stages::verifying);
    return std::unexpected(errors::verify_failed(what));
  }
  if (error != ESP_LOADER_SUCCESS) return fail(EngineStep::verify, error);
  report_.say("Hash of data verified.", stages::verifying);
  return {};
}

}  // namespace velmora
