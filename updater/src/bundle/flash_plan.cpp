/*
 * Turns a flash request into images on disk and the settings to write them with. The manifest is
 * read first, then each file it lists is checked and unpacked into a new work folder; only after
 * that are the manifest's own fields checked and each image given its address, label and size. The
 * first failure ends the work and is returned. The plan carries the work folder's path, and
 * remove_work_folder deletes that folder, so it must wait until the images are no longer needed.
 */
#include "bundle/flash_plan.hpp"

#include <algorithm>
#include <charconv>

#include "bundle/address.hpp"
#include "bundle/manifest.hpp"
#include "bundle/work_folder.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "records/errors.hpp"
#include "records/stages.hpp"

namespace velmora {
namespace {

// The text after the last dot of the last component; a leading dot alone starts no extension.
bool has_zip_extension(std::string_view path) {
  const std::size_t slash = path.find_last_of(path_separators);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  // A file named just ".zip" has no extension, and "fw.ZIP" is refused below because the
  // comparison is case-sensitive.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "zip";
}

// Every entry name normalised, as stored and lower-cased, for the case-insensitive lookup.
struct EntryNames {
  // Both lists run parallel to archive.entries(), so an index found here opens the same entry.
  // When names differ only in case, a lookup takes the first.
  std::vector<std::string> normalised;
  std::vector<std::string> lowered;
};

EntryNames entry_names(const zip::Archive& archive) {
  EntryNames names;
  for (const zip::EntryInfo& e : archive.entries()) {
    names.normalised.push_back(detail::normalise_path(e.name_text()));
    names.lowered.push_back(text::to_lower(detail::normalise_path(e.name)));
  }
  return names;
}

std::string missing_file_help(const std::string& normalised, const EntryNames& names) {
  std::string help = "Missing " + normalised + ". Archive entries: ";
  for (std::size_t i = 0; i < names.normalised.size(); ++i) {
    if (i > 0) help += ", ";
    help += names.normalised[i];
  }
  return help;
}

// The bytes of a flash size written as "<n>MB" or "<n>KB"; nothing for "detect", "keep" or
// anything else the tool is left to judge.
std::optional<std::uint64_t> flash_bytes(std::string_view size) {
  std::uint64_t unit = 0;
  if (size.ends_with("MB")) unit = 1024 * 1024;
  if (size.ends_with("KB")) unit = 1024;
  if (unit == 0) return std::nullopt;
  size.remove_suffix(2);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
  // The whole text must be a number, so "4.5MB" gives nothing. The cap on n keeps the product
  // within 2^52, far from overflow.
  if (ec != std::errc{} || end != size.data() + size.size() || size.empty() || n > (1ULL << 32)) return std::nullopt;
  return n * unit;
}

// An image that cannot fit the flash is refused before a byte of it is written: a tiny bundle
// could otherwise fill the disk with one declared gigabyte. An address that does not parse is
// reported later, in manifest order, by the plan.
std::expected<void, FlashError> check_fits(const FirmwareManifestFile& file, const zip::EntryInfo& entry,
                                           std::optional<std::uint64_t> flash_size, std::string_view size_text) {
  if (!flash_size) return {};
  const auto address = parse_address(file.address);
  const std::uint64_t start = address ? *address : 0;
  // The size is tested alone first, so that a huge declared size cannot wrap the sum. With 4MB
  // (0x400000), a 1 MiB image at 0x300000 ends exactly at the limit and fits; at 0x310000 it is
  // refused.
  if (entry.uncompressed_size > *flash_size || start + entry.uncompressed_size > *flash_size)
    return std::unexpected(errors::image_too_large(file.path, entry.uncompressed_size, std::string(size_text)));
  return {};
}

// What bounds each entry: the manifest's size, or else the chip's largest flash.
struct SizeBound {
  // Empty when neither source gives a size; check_fits then skips its test.
  std::optional<std::uint64_t> bytes;
  std::string text;
};

// The path is judged before the archive is searched, and the declared size before the entry is
// opened, so a file refused by either is never written.
std::expected<void, FlashError> unpack_one(const zip::Archive& archive, const EntryNames& names,
                                           const detail::WorkFolder& folder, const FirmwareManifestFile& file,
                                           const SizeBound& bound, const std::atomic<bool>* stop) {
  const std::string normalised = detail::normalise_path(file.path);
  switch (detail::check_path(normalised)) {
    case detail::PathVerdict::invalid:
      return std::unexpected(errors::bundle_path_invalid(normalised));
    case detail::PathVerdict::unsafe:
      return std::unexpected(errors::bundle_path_unsafe(normalised));
    case detail::PathVerdict::ok:
      break;
  }
  // Lower-casing both sides lets a manifest's "App.bin" find "app.bin"; the file is still written
  // under the manifest's spelling.
  const std::string wanted = text::to_lower(normalised);
  std::size_t index = 0;
  while (index < names.lowered.size() && names.lowered[index] != wanted) ++index;
  if (index == names.lowered.size())
    return std::unexpected(errors::bundle_missing_file(missing_file_help(normalised, names)));
  if (auto fits = check_fits(file, archive.entries()[index], bound.bytes, bound.text); !fits)
    return std::unexpected(fits.error());
  auto entry = archive.open_entry(index);
  if (!entry) return std::unexpected(errors::bundle_missing_file("Missing " + normalised + ": " + entry.error()));
  // The destination is always the work folder plus the manifest's own checked path; the
  // entry's stored name is never used to place a file.
  if (auto written = detail::extract_to(folder, normalised, *entry, stop); !written) {
    // Extraction watches the same flag, so a failure while it is set is reported as an
    // interruption, not as a bundle that could not be unpacked.
    if (stop != nullptr && stop->load()) return std::unexpected(errors::interrupted());
    return std::unexpected(errors::bundle_extract_failed(written.error()));
  }
  return {};
}

// An id or chip of only white space counts as missing. An empty requested productId accepts any
// product; otherwise the two must match exactly, without trimming or case folding.
std::expected<void, FlashError> check_manifest(const FirmwareManifest& m, std::string_view productId) {
  if (text::trim(m.productId).empty()) return std::unexpected(errors::manifest_missing_product_id());
  if (text::trim(m.chip).empty()) return std::unexpected(errors::manifest_missing_chip());
  if (m.files.empty()) return std::unexpected(errors::bundle_lists_no_files());
  if (!productId.empty() && productId != m.productId)
    return std::unexpected(errors::bundle_mismatch(productId, m.productId));
  return {};
}

// The whole path is searched, folders included, and the bootloader test comes first:
// "bootloader/partitions.bin" gets the bootloader label.
std::string stage_label(std::string_view path) {
  const std::string lowered = text::to_lower(path);
  if (lowered.find("bootloader") != std::string::npos) return std::string(stages::writing_bootloader);
  if (lowered.find("partition") != std::string::npos) return std::string(stages::writing_partitions);
  return std::string(stages::writing_firmware);
}

// Must run after unpacking, since the size is taken from the file on disk.
std::expected<FlashImage, FlashError> plan_image(const std::filesystem::path& folder,
                                                 const FirmwareManifestFile& file) {
  auto address = parse_address(file.address);
  if (!address) return std::unexpected(errors::address_invalid(address.error()));
  // The same path extraction wrote to: on this platform a backslash separates nothing.
  const std::filesystem::path image = folder / path_from_utf8(detail::normalise_path(file.path));
  auto size = files::file_size(image);
  if (!size) return std::unexpected(errors::image_missing(file.path));
  return FlashImage{*address, text::sanitize_utf8(utf8_from_path(image)), stage_label(file.path), *size};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> bundle_image_head(const zip::Archive& archive, std::string_view path,
                                                           std::size_t size) {
  const std::string normalised = detail::normalise_path(path);
  if (detail::check_path(normalised) != detail::PathVerdict::ok) return std::nullopt;
  const EntryNames names = entry_names(archive);
  const auto it = std::ranges::find(names.lowered, text::to_lower(normalised));
  if (it == names.lowered.end()) return std::nullopt;
  auto entry = archive.open_entry(static_cast<std::size_t>(it - names.lowered.begin()));
  if (!entry) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  std::size_t got = 0;
  // One read may give fewer bytes than asked, so this goes on until the buffer is full or the
  // entry ends. A short entry is no failure: asking for 4096 bytes of a 100-byte entry returns
  // 100.
  while (got < size) {
    auto n = entry->read({reinterpret_cast<char*>(bytes.data()) + got, size - got});
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  bytes.resize(got);
  return bytes;
}

std::expected<FlashPlan, FlashError> prepare_flash_plan(const FlashRequest& request, const std::atomic<bool>* stop,
                                                        const LargestFlash& largest_flash) {
  const std::optional<std::string>& firmwarePath = request.firmwarePath;
  const std::string_view productId = request.productId;
  const bool factoryRestore = request.factoryRestore;
  if (!firmwarePath) return std::unexpected(errors::bundle_missing());
  if (!has_zip_extension(*firmwarePath)) return std::unexpected(errors::bundle_not_zip(*firmwarePath));
  auto bundle = read_bundle_manifest(*firmwarePath);
  if (!bundle) return std::unexpected(bundle.error());
  auto folder = detail::create_work_folder();
  if (!folder) return std::unexpected(errors::work_folder_failed(folder.error()));
  {
    // The manifest stays usable after this move, but bundle->archive must not be used again.
    const zip::Archive archive = std::move(bundle->archive);  // closed at the end of this block
    const EntryNames names = entry_names(archive);
    // The same default as the plan's flashSize below, so images are measured against the size the
    // plan names. For text such as "detect" flash_bytes gives nothing, and the chip's largest
    // flash is asked for instead.
    SizeBound bound{std::nullopt, bundle->manifest.flashSize.value_or("4MB")};
    bound.bytes = flash_bytes(bound.text);
    if (!bound.bytes && largest_flash) {
      bound.bytes = largest_flash(bundle->manifest.chip);
      if (bound.bytes)
        bound.text = flash_size_text(*bound.bytes) + " (the largest for the chip " + bundle->manifest.chip + ")";
    }
    for (const FirmwareManifestFile& file : bundle->manifest.files) {
      if (stop != nullptr && stop->load()) return std::unexpected(errors::interrupted());
      if (auto done = unpack_one(archive, names, *folder, file, bound, stop); !done)
        return std::unexpected(done.error());
    }
  }
  const FirmwareManifest& m = bundle->manifest;
  // Coming after the unpacking, this is reached only when every listed file was extracted. A
  // manifest that lists none passes the loop above untouched and is refused here.
  if (auto ok = check_manifest(m, productId); !ok) return std::unexpected(ok.error());
  FlashPlan plan{m.chip,
                 m.baudRate.value_or(921600),
                 m.flashMode.value_or("dio"),
                 m.flashFreq.value_or("80m"),
                 m.flashSize.value_or("4MB"),
                 factoryRestore || erases_first(m),
                 {},
                 folder->path};
  for (const FirmwareManifestFile& file : m.files) {
    auto image = plan_image(folder->path, file);
    if (!image) return std::unexpected(image.error());
    plan.images.push_back(std::move(*image));
  }
  return plan;
}

// Whole units, rounded down: 4194304 gives "4MB", 524288 gives "512KB" and 1572864 gives "1MB".
std::string flash_size_text(std::uint64_t bytes) {
  if (bytes >= 1024 * 1024) return std::to_string(bytes / (1024 * 1024)) + "MB";
  return std::to_string(bytes / 1024) + "KB";
}

// A plan without a folder is left alone. Deleting is best effort: a failure is neither thrown nor
// reported.
void remove_work_folder(const FlashPlan& plan) {
  if (plan.workFolder.empty()) return;
  // Links inside are removed, not followed.
  std::error_code ignored;
  std::filesystem::remove_all(plan.workFolder, ignored);
}

}  // namespace velmora
