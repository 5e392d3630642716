// The host builder on GTK 3 + WebKitGTK: run() opens the window and runs the event loop until
// the window is closed.
#include "host/gtk/gtk_host.hpp"

namespace velmora::host {
namespace {

std::string no_display_description() {
  const char* x11 = g_getenv("DISPLAY");
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    return "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  }
  return std::string("cannot open the display ") + (x11 && *x11 ? x11 : wayland);
}

class GtkHostBuilder final : public BuilderBase {
 public:
  std::expected<void, std::string> run(const AppContext& context) override {
    // The window's class (X11) and application id (Wayland) come from these; GTK's start-up
    // sets the class from the program name, capitalised, so it is set again after it.
    g_set_prgname(context.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(no_display_description());
    gdk_set_program_class(context.identifier.c_str());
    detail::GtkHost host(context, parts_);
    if (auto opened = host.open(); !opened) return opened;
    gtk_main();
    return {};
  }
};

}  // namespace

std::unique_ptr<HostBuilder> make_host_builder() { return std::make_unique<GtkHostBuilder>(); }

}  // namespace velmora::host
