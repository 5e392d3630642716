#pragma once
// The product catalogue app-config.json: reading it strictly and listing its products.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/resources.hpp"
#include "records/records.hpp"

namespace velmora {

struct FirmwareImageConfig {
  std::string path;
  std::string address;  // kept as written; nothing parses it
};

struct ProductConfig {
  std::string id;
  std::string displayName;
  std::string chip;
  std::string flashMode;
  std::string flashFreq;
  std::string flashSize;
  std::uint32_t baudRate = 0;
  bool eraseFirst = false;
  std::string appImageAddress;
  std::vector<FirmwareImageConfig> images;
};

struct AppConfig {
  std::string esptoolPath;
  std::string firmwareDir;
  std::vector<ProductConfig> products;
  // Which engine flashes: "auto" (the built-in one; the outside tool, when one is found, for a
  // chip the built-in one does not flash), "builtin" or "esptool". Optional in the file; "auto"
  // when absent.
  std::string flasher = "auto";
  // How long a flash listens for the new firmware's start, in seconds; 0 turns it off.
  // Optional in the file.
  std::uint32_t bootCheckSeconds = 5;
  // Whether the built-in engine leaves images the board holds already as they are and writes
  // only the blocks that changed. Optional in the file.
  bool skipUnchanged = true;
};

// Parses the file's bytes; the fault is "config_parse_failed" with the reader's description.
// Pure and thread-safe.
std::expected<AppConfig, FlashError> parse_app_config(std::string_view bytes);

// Finds, reads and parses app-config.json afresh. Thread-safe.
std::expected<AppConfig, FlashError> load_app_config(const ResourceRoots& roots);

}  // namespace velmora
