// Windows does not watch serial ports yet: the page lists them on start-up and on request.
// (The window would need WM_DEVICECHANGE with DBT_DEVTYP_PORT arrivals and removals.)
#include "host/host.hpp"

namespace velmora::host {
namespace {

class NoPortWatch final : public Plugin {
 public:
  std::string_view family() const override { return "port-watch"; }
  bool handle(HostWindow&, std::string_view, const nlohmann::json&, AnswerFn&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> make_port_watch_plugin() { return std::make_unique<NoPortWatch>(); }

}  // namespace velmora::host
