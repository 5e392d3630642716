// The application's own parts for run(), apart from run_with() so that the test build of the
// host links run_with() without them.
#include "app/run.hpp"
#include "host/content.hpp"

namespace velmora {

namespace host {
// The window icon carried in the executable, generated at build time.
std::span<const std::uint8_t> app_window_icon();
}  // namespace host

void run() {
  run_with({real_command_bodies(), &host::app_content_table(), host::app_window_icon(), default_resource_roots(), {}});
}

}  // namespace velmora
