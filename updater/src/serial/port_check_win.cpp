// On Windows the tool names its own failures to open a port; nothing is looked at before it.
#include "serial/port_check.hpp"

namespace velmora {

std::optional<PortProblem> find_port_problem(const std::string&) { return std::nullopt; }

}  // namespace velmora
