/*
 * Reads a bundle's manifest.json into a FirmwareManifest and returns it with the archive still
 * open, so the images can be read without opening the bundle again. read_bundle_manifest takes the
 * entry's bytes through a size limit and a UTF-8 check before parse_manifest sees them, and
 * parse_manifest hands the "files" array on to one helper per level. Parsing faults travel up as
 * strict_json::Fault and become a FlashError only in read_bundle_manifest.
 */
#include "bundle/manifest.hpp"

#include <utility>

#include "platform/text.hpp"
#include "records/errors.hpp"

namespace velmora {
namespace {

using strict_json::take;

std::expected<FirmwareManifestFile, strict_json::Fault> parse_file(const strict_json::Value& value) {
  auto reader = strict_json::ObjectReader::open(value, "a manifest file entry", {"path", "address"});
  if (!reader) return std::unexpected(reader.error());
  FirmwareManifestFile file;
  strict_json::Fault fault;
  // The || stops at the first failure, so when both keys are bad the fault describes "path".
  if (!take(reader->required_string("path"), file.path, fault) ||
      !take(reader->required_string("address"), file.address, fault))
    return std::unexpected(fault);
  return file;
}

// One bad entry fails the whole list; entries keep their manifest order.
std::expected<std::vector<FirmwareManifestFile>, strict_json::Fault> parse_files(
    const strict_json::ObjectReader& reader) {
  auto items = reader.required_array("files");
  if (!items) return std::unexpected(items.error());
  std::vector<FirmwareManifestFile> files;
  files.reserve((*items)->size());
  for (const strict_json::Value& item : **items) {
    auto file = parse_file(item);
    if (!file) return std::unexpected(file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

}  // namespace

std::expected<FirmwareManifest, strict_json::Fault> parse_manifest(std::string_view text) {
  auto root = strict_json::parse(text);
  if (!root) return std::unexpected(root.error());
  auto reader = strict_json::ObjectReader::open(
      *root, "the manifest",
      {"productId", "displayName", "chip", "flashMode", "flashFreq", "flashSize", "baudRate", "eraseFirst", "files"});
  if (!reader) return std::unexpected(reader.error());
  FirmwareManifest m;
  strict_json::Fault fault;
  // The && chain reads the keys in this order and stops at the first failure, so `fault` holds
  // that one alone. A partly filled `m` is then dropped.
  const bool ok = take(reader->required_string("productId"), m.productId, fault) &&
                  take(reader->optional_string("displayName"), m.displayName, fault) &&
                  take(reader->required_string("chip"), m.chip, fault) &&
                  take(reader->optional_string("flashMode"), m.flashMode, fault) &&
                  take(reader->optional_string("flashFreq"), m.flashFreq, fault) &&
                  take(reader->optional_string("flashSize"), m.flashSize, fault) &&
                  take(reader->optional_u32("baudRate"), m.baudRate, fault) &&
                  take(reader->optional_bool("eraseFirst"), m.eraseFirst, fault) &&
                  take(parse_files(*reader), m.files, fault);
  if (!ok) return std::unexpected(fault);
  return m;
}

std::expected<OpenedBundle, FlashError> read_bundle_manifest(std::string_view firmwarePath) {
  auto archive = zip::Archive::open(firmwarePath);
  if (!archive) {
    // A file that cannot be opened and one that is no usable ZIP archive are reported as different
    // errors.
    if (archive.error().stage == zip::Archive::OpenStage::file)
      return std::unexpected(errors::bundle_file_missing(archive.error().description));
    return std::unexpected(errors::bundle_invalid(archive.error().description));
  }
  // Early returns below drop `archive`, which closes the file.
  auto entry = archive->open_entry("manifest.json");
  if (!entry) return std::unexpected(errors::bundle_missing_manifest(entry.error()));
  auto content = zip::read_all(*entry, max_manifest_size);
  // read_all fails with text alone, so the recorded size is compared again to pick the message. An
  // entry of exactly 16777216 bytes is still accepted.
  if (!content)
    return std::unexpected(errors::bundle_read_failed(
        entry->info().uncompressed_size > max_manifest_size ? "manifest.json is larger than 16 MiB" : content.error()));
  // parse_manifest expects UTF-8, so this check has to come first.
  if (!text::is_valid_utf8(*content))
    return std::unexpected(errors::bundle_read_failed("stream did not contain valid UTF-8"));
  auto manifest = parse_manifest(*content);
  if (!manifest) return std::unexpected(errors::manifest_invalid(manifest.error()));
  return OpenedBundle{std::move(*manifest), std::move(*archive)};
}

}  // namespace velmora
