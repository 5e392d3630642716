#include "flash/tool/invocation.hpp"

namespace velmora {

// pipx puts the tool in ~/.local/bin, where the lookup finds it; Debian's own Python refuses
// `pip install --user` outside a virtual environment. An installed app has no folder of its own
// a user could put the tool in.
std::string_view tool_install_advice() { return "Install esptool, for example with pipx install esptool."; }

}  // namespace velmora
