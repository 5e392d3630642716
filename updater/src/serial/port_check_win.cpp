// On Windows the tool names its own failures to open a port; nothing is looked at before it.
#include "platform/text.hpp"
#include "serial/port_check.hpp"

namespace velmora {

std::optional<PortProblem> find_port_problem(const std::string&) { return std::nullopt; }

std::string port_identity(const std::string& port) {
  // COM3, com3 and \\.\COM3 name the same port.
  std::string_view name = port;
  if (name.starts_with("\\\\.\\")) name.remove_prefix(4);
  return text::to_lower(name);
}

std::vector<PortlessAdapter> scan_portless_adapters() { return {}; }

}  // namespace velmora
