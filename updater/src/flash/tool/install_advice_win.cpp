/*
 * Supplies the Windows advice that locate_tool puts into its tool_missing record.
 */
#include "flash/tool/invocation.hpp"

namespace velmora {

std::string_view tool_install_advice() { return "Place esptool.exe in resources/tools or install it on PATH."; }

}  // namespace velmora
