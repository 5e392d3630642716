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

constexpr std::uint32_t kRomBlock = 1024;
constexpr std::uint32_t kStubBlock = 16 * 1024;
// The chip's own loader addresses flash with 24 bits.
constexpr std::uint64_t kRomAddressLimit = 16 * 1024 * 1024;

std::vector<std::uint64_t> image_sizes(const FlashPlan& plan) {
  std::vector<std::uint64_t> sizes;
  for (const FlashImage& image : plan.images) sizes.push_back((image.size + 3) / 4 * 4);
  return sizes;
}

std::string file_name(const std::string& path) { return utf8_from_path(path_from_utf8(path).filename()); }

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", s);
  return text;
}

std::string range_text(const FlashImage& image) {
  return file_name(image.path) + " (" + address_text(image.address) + " to " +
         address_text(static_cast<std::uint32_t>(image.address + image.size - 1)) + ")";
}

}  // namespace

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

std::unexpected<FlashError> ImageWriter::fail(EngineStep step, esp_loader_error_t error) {
  // A stop request fails the command it interrupts: that is no fault of the board.
  if (report_.stopped()) return std::unexpected(errors::interrupted());
  // Every step here has begun to erase or write: the board's firmware is gone.
  return std::unexpected(engine_failure({step, error, port_.take_link_error(), BootLog::nothing, true}, board_.port,
                                        board_.chip.display));
}

std::expected<void, FlashError> ImageWriter::check_fits() const {
  for (const FlashImage& image : plan_.images) {
    // In 64 bits: an address near 4 GiB must not wrap round to the start of the flash.
    const std::uint64_t end = std::uint64_t{image.address} + (image.size + 3) / 4 * 4;
    const bool too_far = end > board_.room || (!board_.stub && image.size > 0 && end > kRomAddressLimit);
    if (!too_far) continue;
    const std::uint64_t room = std::min<std::uint64_t>(board_.room, board_.stub ? board_.room : kRomAddressLimit);
    return std::unexpected(errors::flash_too_small(
        file_name(image.path) + " (" + std::to_string(image.size) + " bytes at " + address_text(image.address) +
        ") does not fit the board's " + flash_size_text(room) + " of flash. Nothing was written. Choose the bundle made " +
        "for a board with " + flash_size_text(room) + " of flash."));
  }
  return {};
}

std::expected<void, FlashError> ImageWriter::write_all() {
  if (plan_.eraseAll)
    if (auto erased = erase(); !erased) return erased;
  for (std::size_t i = 0; i < plan_.images.size(); ++i) {
    if (report_.stopped()) return std::unexpected(errors::interrupted());
    if (auto written = write_image(i); !written) return written;
  }
  return {};
}

std::expected<void, FlashError> ImageWriter::erase() {
  report_.say("Erasing flash (this may take a while)...", stages::erasing);
  const auto start = std::chrono::steady_clock::now();
  if (const auto error = esp_loader_flash_erase(&loader_); error != ESP_LOADER_SUCCESS)
    return fail(EngineStep::erase, error);
  report_.progress(bar_.after_erase());
  report_.say("Chip erase completed successfully in " + seconds_since(start) + "s");
  return {};
}

std::expected<void, FlashError> ImageWriter::write_image(std::size_t index) {
  const FlashImage& image = plan_.images[index];
  auto source = ImageSource::open(image.path);
  if (!source) return std::unexpected(errors::image_missing(image.path));
  if (source->padded_size() == 0) {
    report_.say("Skipping " + file_name(image.path) + ": it is empty.", image.stageLabel);
    return {};
  }
  const auto code = board_.flash_size ? flash_size_code(std::to_string(*board_.flash_size >> 20) + "MB") : std::nullopt;
  auto patched = patch_image_header(*source, image.address, board_.chip, header_, code, board_.secure);
  if (!patched) return std::unexpected(errors::image_missing(image.path));
  if (*patched == PatchResult::malformed)
    report_.say("The header of " + file_name(image.path) + " does not fit its size; it is written as it is.");
  // The chip's own loader on the ESP8266 has no inflater; every chip here has one.
  auto payload = prepare_payload(*source, true);
  if (!payload) return std::unexpected(errors::image_missing(image.path));
  const std::uint64_t size = source->padded_size();
  const auto start = std::chrono::steady_clock::now();
  std::expected<Sent, FlashError> sent;
  if (payload->compressed) {
    report_.say(
        "Compressed " + std::to_string(size) + " bytes to " + std::to_string(payload->compressed->size()) + "...",
        image.stageLabel);
    sent = send_compressed(index, *payload->compressed, size);
  } else {
    sent = send_raw(index, *source);
  }
  if (!sent) return std::unexpected(sent.error());
  const std::string what = payload->compressed ? " (" + std::to_string(sent->wire) + " compressed)" : "";
  report_.say("Wrote " + std::to_string(size) + " bytes" + what + " at " + address_text(image.address) + " in " +
              seconds_since(start) + " seconds...");
  return verify(index, size, payload->md5);
}

void ImageWriter::block_done(std::size_t index, std::uint64_t raw_done, std::uint64_t raw_size) {
  const FlashImage& image = plan_.images[index];
  report_.progress(bar_.during_image(index, raw_done));
  const auto percent = raw_size == 0 ? 100 : raw_done * 100 / raw_size;
  const auto at = static_cast<std::uint32_t>(image.address + raw_done - std::min<std::uint64_t>(raw_done, 1));
  report_.say("Writing at " + address_text(at & ~0x3FFu) + "... (" + std::to_string(percent) + " %)", image.stageLabel);
}

std::expected<ImageWriter::Sent, FlashError> ImageWriter::send_compressed(std::size_t index,
                                                                          std::vector<std::uint8_t>& stream,
                                                                          std::uint64_t size) {
  const std::uint32_t block = board_.stub ? kStubBlock : kRomBlock;
  esp_loader_flash_deflate_cfg_t cfg{};
  cfg.offset = plan_.images[index].address;
  cfg.image_size = static_cast<std::uint32_t>(size);
  cfg.compressed_size = static_cast<std::uint32_t>(stream.size());
  cfg.block_size = block;
  if (const auto error = esp_loader_flash_deflate_start(&loader_, &cfg); error != ESP_LOADER_SUCCESS)
    return fail(EngineStep::write, error);
  for (std::size_t at = 0; at < stream.size(); at += block) {
    if (report_.stopped()) return std::unexpected(errors::interrupted());
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(block, stream.size() - at));
    if (const auto error = esp_loader_flash_deflate_write(&loader_, &cfg, stream.data() + at, n);
        error != ESP_LOADER_SUCCESS)
      return fail(EngineStep::write, error);
    // How much of the image this much of the stream holds, near enough for a bar.
    block_done(index, size * (at + n) / stream.size(), size);
  }
  if (const auto error = esp_loader_flash_deflate_finish(&loader_, &cfg); error != ESP_LOADER_SUCCESS)
    return fail(EngineStep::write, error);
  return Sent{size, stream.size()};
}

std::expected<ImageWriter::Sent, FlashError> ImageWriter::send_raw(std::size_t index, const ImageSource& source) {
  const std::uint32_t block = board_.stub ? kStubBlock : kRomBlock;
  const std::uint64_t size = source.padded_size();
  esp_loader_flash_cfg_t cfg{};
  cfg.offset = plan_.images[index].address;
  cfg.image_size = static_cast<std::uint32_t>(size);
  cfg.block_size = block;
  cfg.skip_verify = true;  // checked below, the same way as a compressed image
  if (const auto error = esp_loader_flash_start(&loader_, &cfg); error != ESP_LOADER_SUCCESS)
    return fail(EngineStep::write, error);
  std::vector<std::uint8_t> chunk(block);
  for (std::uint64_t at = 0; at < size; at += block) {
    if (report_.stopped()) return std::unexpected(errors::interrupted());
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(block, size - at));
    if (auto read = source.read(at, {chunk.data(), n}); !read)
      return std::unexpected(errors::image_missing(plan_.images[index].path));
    if (const auto error = esp_loader_flash_write(&loader_, &cfg, chunk.data(), n); error != ESP_LOADER_SUCCESS)
      return fail(EngineStep::write, error);
    block_done(index, at + n, size);
  }
  if (const auto error = esp_loader_flash_finish(&loader_, &cfg); error != ESP_LOADER_SUCCESS)
    return fail(EngineStep::write, error);
  return Sent{size, size};
}

std::expected<void, FlashError> ImageWriter::verify(std::size_t index, std::uint64_t size, const std::string& md5) {
  const FlashImage& image = plan_.images[index];
  const auto error = esp_loader_flash_verify_known_md5(&loader_, image.address, static_cast<std::uint32_t>(size),
                                                       reinterpret_cast<const std::uint8_t*>(md5.data()));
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
