/*
 * Makes a flashing engine through a table that pairs each engine id with a maker function. A named
 * choice goes straight to its maker, while the automatic choice walks a preferred order until a
 * maker succeeds. A maker that cannot deliver returns an error, which sends the walk on to the
 * next engine.
 */
#include "flash/engines.hpp"

#include <array>

#include "flash/tool/invocation.hpp"
#include "records/engines.hpp"
#include "records/errors.hpp"

namespace velmora {
namespace {

using Made = std::expected<std::unique_ptr<Engine>, FlashError>;

Made make_builtin(const EngineSetup& setup) {
  // A port without a system listing counts as not USB Serial/JTAG.
  const bool usb_jtag = setup.listed && is_usb_serial_jtag(*setup.listed);
  return std::make_unique<BuiltinEngine>(setup.port, setup.builtin, usb_jtag);
}

// Only where the tool is installed.
Made make_tool(const EngineSetup& setup) {
  auto program = locate_tool(setup.roots);
  if (!program) return std::unexpected(program.error());
  return std::make_unique<ToolEngine>(std::move(*program), setup.port.text, setup.tool);
}

struct EngineMaker {
  EngineId id;
  Made (*make)(const EngineSetup&);
};

// One maker per name of records/engines.hpp, in its order.
constexpr std::array<EngineMaker, kEngineNames.size()> kMakers = {{
    {EngineId::builtin, make_builtin},
    {EngineId::esptool, make_tool},
}};

// Evaluated at compile time, so an entry out of order stops the build.
constexpr bool makers_match_names() {
  for (std::size_t i = 0; i < kMakers.size(); ++i)
    if (kMakers[i].id != kEngineNames[i].id) return false;
  return true;
}
static_assert(makers_match_names(), "kMakers must follow kEngineNames");

Made make(EngineId id, const EngineSetup& setup) {
  for (const EngineMaker& maker : kMakers)
    if (maker.id == id) return maker.make(setup);
  return std::unexpected(errors::flash_failed());  // unreachable: the assertion above
}

}  // namespace

Made make_engine(std::string_view choice, const EngineSetup& setup) {
  if (const auto id = engine_named(choice)) return make(*id, setup);
  if (choice != kAutoEngine)
    return std::unexpected(errors::config_parse_failed("`flasher` must be one of " + engine_choices_help()));
  Made last = std::unexpected(errors::flash_failed());
  for (EngineId id : auto_engine_order()) {
    // Each failure replaces the one before, so when no engine can be made the caller gets the last
    // one's error.
    last = make(id, setup);
    if (last) return last;
  }
  return last;
}

Made make_engine_for_unknown_chip(const EngineSetup& setup) {
  const auto order = auto_engine_order();
  Made last = std::unexpected(errors::flash_failed());
  // Starts at 1 to skip the engine that refused the chip; with no second engine, the initial
  // flash_failed is returned.
  for (std::size_t i = 1; i < order.size(); ++i) {
    last = make(order[i], setup);
    if (last) return last;
  }
  return last;
}

}  // namespace velmora
