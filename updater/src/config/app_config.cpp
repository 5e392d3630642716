/*
 * Turns the bytes of app-config.json into an AppConfig, or into the first fault met. Loading finds
 * the file through the resource roots, reads it whole and passes the bytes to the parser, which
 * walks from the root object down to its products and their images. The readers hand a Fault up
 * unchanged, and parse_app_config turns it into a FlashError. Nothing is cached, and one fault
 * discards the whole catalogue, so no caller gets half of it.
 */
#include "config/app_config.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "records/engines.hpp"
#include "records/errors.hpp"
#include "records/strict_json.hpp"

namespace velmora {
namespace {

using strict_json::Fault;
using strict_json::ObjectReader;
using strict_json::Value;

using strict_json::take;

std::expected<FirmwareImageConfig, Fault> read_image(const Value& value) {
  auto obj = ObjectReader::open(value, "FirmwareImageConfig", {"path", "address"});
  if (!obj) return std::unexpected(obj.error());
  FirmwareImageConfig image;
  Fault fault;
  // take() fills either the field or `fault`, and || stops at the first failure, so `fault`
  // describes the first bad field in this order.
  if (!take(obj->required_string("path"), image.path, fault) ||
      !take(obj->required_string("address"), image.address, fault))
    return std::unexpected(fault);
  return image;
}

std::expected<ProductConfig, Fault> read_product(const Value& value) {
  auto obj = ObjectReader::open(value, "ProductConfig",
                                {"id", "displayName", "chip", "flashMode", "flashFreq", "flashSize", "baudRate",
                                 "eraseFirst", "appImageAddress", "images"});
  if (!obj) return std::unexpected(obj.error());
  ProductConfig p;
  Fault fault;
  const std::vector<Value>* images = nullptr;
  if (!take(obj->required_string("id"), p.id, fault) ||
      !take(obj->required_string("displayName"), p.displayName, fault) ||
      !take(obj->required_string("chip"), p.chip, fault) ||
      !take(obj->required_string("flashMode"), p.flashMode, fault) ||
      !take(obj->required_string("flashFreq"), p.flashFreq, fault) ||
      !take(obj->required_string("flashSize"), p.flashSize, fault) ||
      !take(obj->required_u32("baudRate"), p.baudRate, fault) ||
      !take(obj->required_bool("eraseFirst"), p.eraseFirst, fault) ||
      !take(obj->required_string("appImageAddress"), p.appImageAddress, fault) ||
      !take(obj->required_array("images"), images, fault))
    return std::unexpected(fault);
  for (const Value& item : *images) {
    auto image = read_image(item);
    if (!image) return std::unexpected(image.error());
    p.images.push_back(std::move(*image));
  }
  return p;
}

std::expected<AppConfig, Fault> read_root(std::string_view bytes) {
  auto root = strict_json::parse(bytes);
  if (!root) return std::unexpected(root.error());
  auto obj = ObjectReader::open(
      *root, "AppConfig", {"esptoolPath", "firmwareDir", "products", "flasher", "bootCheckSeconds", "skipUnchanged"});
  if (!obj) return std::unexpected(obj.error());
  AppConfig config;
  Fault fault;
  // Points at the array inside the parsed document rather than at a copy, so `root` has to stay
  // alive until the loop below is done.
  const std::vector<Value>* products = nullptr;
  // The optional keys go through std::optional first, so that an absent key can be told from one
  // that says 0 or false.
  std::optional<std::string> flasher;
  std::optional<std::uint32_t> boot_check;
  std::optional<bool> skip;
  if (!take(obj->required_string("esptoolPath"), config.esptoolPath, fault) ||
      !take(obj->required_string("firmwareDir"), config.firmwareDir, fault) ||
      !take(obj->required_array("products"), products, fault) ||
      !take(obj->optional_choice("flasher", engine_choices()), flasher, fault) ||
      !take(obj->optional_u32("bootCheckSeconds"), boot_check, fault) ||
      !take(obj->optional_bool("skipUnchanged"), skip, fault))
    return std::unexpected(fault);
  config.flasher = flasher.value_or(std::string(kAutoEngine));
  // An absent key leaves the default of 5 seconds. A written 0 counts as present and is stored,
  // which turns the listening off.
  if (boot_check) config.bootCheckSeconds = *boot_check;
  if (skip) config.skipUnchanged = *skip;
  for (const Value& item : *products) {
    auto product = read_product(item);
    if (!product) return std::unexpected(product.error());
    config.products.push_back(std::move(*product));
  }
  return config;
}

// The whole file, or the system's error of the failed open or read: a folder is "is a
// directory" and a device or a pipe "not a regular file" everywhere.
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  auto file = files::open_for_reading(utf8_from_path(path));
  if (!file) return std::unexpected(file.error());
  std::string bytes;
  char buffer[8192];
  // Advances by what each read returned, so a short read does no harm; a read of 0 bytes is the
  // end. With full reads a file of 10,000 bytes comes as 8192, 1808 and 0. An empty file gives an
  // empty string, not an error.
  for (std::uint64_t offset = 0;;) {
    auto n = files::read_at(file->file.get(), offset, buffer, sizeof buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return bytes;
    bytes.append(buffer, *n);
    offset += *n;
  }
}

}  // namespace

std::expected<AppConfig, FlashError> parse_app_config(std::string_view bytes) {
  auto config = read_root(bytes);
  if (!config) return std::unexpected(errors::config_parse_failed(config.error()));
  return std::move(*config);
}

std::expected<AppConfig, FlashError> load_app_config(const ResourceRoots& roots) {
  auto path = lookup_resource(roots, "app-config.json");
  if (!path) return std::unexpected(path.error());
  // The lookup accepts anything that exists, so a folder of this name gets this far and fails here
  // as a read error.
  auto bytes = read_file(*path);
  if (!bytes) return std::unexpected(errors::config_read_failed(bytes.error()));
  return parse_app_config(*bytes);
}

}  // namespace velmora
