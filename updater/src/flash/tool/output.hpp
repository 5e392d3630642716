#pragma once
// Reading stage and progress from one line the flashing tool printed. Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "flash/tool/invocation.hpp"

namespace velmora {

// The stage key the line shows, in any letter case, or nothing. The text lives as long as the
// invocation does.
std::optional<std::string_view> detect_stage(std::string_view line, const ToolInvocation& invocation);

// The percentage of a "Writing at 0x... (N %)" line (esptool 4) or a "Writing at 0x... [bar] N.N%"
// line (esptool 5), passed on unclamped, or nothing.
std::optional<float> extract_progress(std::string_view line);

}  // namespace velmora
