// The host builder on GTK 3 + WebKitGTK: plug-ins and the command handler go in first, then
// run() opens the window and runs the event loop until the window is closed.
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

class GtkHostBuilder final : public HostBuilder {
 public:
  HostBuilder& add_plugin(std::unique_ptr<Plugin> plugin) override {
    plugins_.push_back(std::move(plugin));
    return *this;
  }
  HostBuilder& set_command_handler(CommandHandler handler) override {
    commands_ = std::move(handler);
    return *this;
  }
  HostBuilder& on_page_loaded(std::function<void(HostWindow&)> hook) override {
    on_loaded_ = std::move(hook);
    return *this;
  }

  std::expected<void, std::string> run(const AppContext& context) override {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(no_display_description());
    detail::GtkHost host(context, plugins_, commands_);
    if (auto opened = host.open(std::move(on_loaded_)); !opened) return opened;
    gtk_main();
    return {};
  }

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  CommandHandler commands_;
  std::function<void(HostWindow&)> on_loaded_;
};

}  // namespace

std::unique_ptr<HostBuilder> make_host_builder() { return std::make_unique<GtkHostBuilder>(); }

}  // namespace velmora::host
