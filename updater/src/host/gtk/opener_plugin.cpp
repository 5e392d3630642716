// The system's default handler for links on GTK.
#include <gio/gio.h>

#include "host/host.hpp"

namespace velmora::host {

LinkLauncher system_link_launcher() {
  return [](const std::string& url) -> std::expected<void, std::string> {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string text = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return std::unexpected(text);
  };
}

}  // namespace velmora::host
