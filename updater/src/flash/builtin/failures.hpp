#pragma once
// The built-in engine's failures, from what it knows (which step failed, what the library said,
// whether the link broke, what the chip printed after its reset), not from text. Pure and
// thread-safe.

#include <esp_loader_error.h>

#include <optional>
#include <string>
#include <string_view>

#include "records/records.hpp"
#include "serial/link.hpp"
#include "serial/reset.hpp"

namespace velmora {

enum class EngineStep { connect, configure, erase, write, verify };

struct EngineFault {
  EngineStep step = EngineStep::connect;
  esp_loader_error_t error = ESP_LOADER_ERROR_FAIL;
  std::optional<int> link_error;  // the system error of a link that broke
  BootLog boot = BootLog::nothing;
  bool erased = false;  // the flash was erased or written in part: the board holds no firmware now
};

// `port` as the user gave it; `chip` the detected chip's name ("ESP32-S3"), empty before it is known.
FlashError engine_failure(const EngineFault& fault, std::string_view port, std::string_view chip);

// Why a port could not be opened, as the port check words it; a network link's host that
// cannot be found is named.
FlashError port_open_failure(int error_number, const LinkAddress& port);

// The board's chip is not the bundle's: one the engine does not know, or `board_chip`.
FlashError unknown_chip_failure(std::string_view bundle_chip, std::string_view port);
FlashError chip_mismatch_failure(std::string_view bundle_chip, std::string_view port, std::string_view board_chip);

}  // namespace velmora
