// The desktop's own parts on Windows: none yet, so saving, copying and notifying answer "not
// supported by this host" and the page says so.
#include "host/host.hpp"

namespace velmora::host {

DesktopServices system_desktop_services() { return {}; }

}  // namespace velmora::host
