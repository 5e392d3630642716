#pragma once
// The engines that can flash, each made from the names of records/engines.hpp, and the choice
// between them.

#include <expected>
#include <memory>
#include <string_view>

#include "config/resources.hpp"
#include "flash/builtin/engine.hpp"
#include "flash/engine.hpp"
#include "flash/tool/engine.hpp"
#include "records/records.hpp"
#include "serial/link.hpp"
#include "serial/serial_ports.hpp"

namespace velmora {

// What making an engine may need: where to look for an outside tool, the board's port (parsed
// once, and as the system listed it before the flash, when it is a local one), and the parts
// tests replace in each engine.
struct EngineSetup {
  const ResourceRoots& roots;
  const LinkAddress& port;
  const std::optional<SerialDeviceInfo>& listed;
  ToolRunParts tool{};
  BuiltinOptions builtin{};
};

// The engine `choice` names for this flash: "auto" takes the first engine, in the order of
// records/engines.hpp, that this machine has; a name takes that engine or says why it cannot be
// had ("tool_missing"). An unknown name is "config_parse_failed". Thread-safe.
std::expected<std::unique_ptr<Engine>, FlashError> make_engine(std::string_view choice, const EngineSetup& setup);

// For "auto", once its engine refused the plan's chip ("chip_unsupported"): the next engine in
// its order that this machine has, or why none can be had. Thread-safe.
std::expected<std::unique_ptr<Engine>, FlashError> make_engine_for_unknown_chip(const EngineSetup& setup);

}  // namespace velmora
