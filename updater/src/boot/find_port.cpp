/*
 * Looks for the old name first, and only when it is gone for a single port with the same USB ids.
 */
#include "boot/find_port.hpp"

#include <algorithm>

namespace velmora {

std::optional<std::string> find_port_again(const SerialDeviceInfo& before, const std::vector<SerialDeviceInfo>& now) {
  if (std::ranges::any_of(now, [&](const SerialDeviceInfo& p) { return p.name == before.name; })) return before.name;
  // Absent ids would otherwise match another port's absent ids.
  if (!before.vid || !before.pid) return std::nullopt;
  std::optional<std::string> found;
  for (const SerialDeviceInfo& p : now) {
    if (p.vid != before.vid || p.pid != before.pid) continue;
    if (found) return std::nullopt;
    found = p.name;
  }
  return found;
}

}  // namespace velmora
