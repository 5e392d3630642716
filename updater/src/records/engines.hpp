#pragma once
// The flashing engines by name: the one list that app-config.json's "flasher", the companion's
// --flasher, their help and "auto" read. flash/engines.cpp pairs each with its maker. Pure.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class EngineId { builtin, esptool };

struct EngineName {
  EngineId id;
  std::string_view name;  // as the configuration and the command line spell it
  std::string_view help;  // what it is, for the command line's help
  // "auto" takes the engine of the lowest rank; a chip that engine does not flash goes to the
  // next one this machine has.
  int auto_rank;
};

inline constexpr std::array<EngineName, 2> kEngineNames = {{
    {EngineId::builtin, "builtin", "the flasher built into this program", 0},
    {EngineId::esptool, "esptool", "the esptool program, where it is installed", 1},
}};

// The choice that leaves the engine to "auto".
inline constexpr std::string_view kAutoEngine = "auto";

// "auto", then every engine's name, in table order.
std::vector<std::string_view> engine_choices();

// The engine of that name (exact spelling), or nothing ("auto" names none).
std::optional<EngineId> engine_named(std::string_view name);

// The engines in the order "auto" tries them.
std::vector<EngineId> auto_engine_order();

// One line for a help text: what each choice means.
std::string engine_choices_help();

}  // namespace velmora
