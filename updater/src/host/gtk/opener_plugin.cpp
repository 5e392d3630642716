// The link opener: opens web, mail and telephone addresses with the system's default handler.
#include <algorithm>

#include <gio/gio.h>

#include "host/host.hpp"

namespace velmora::host {

std::string_view link_rule_script();  // generated at build time from link_rule.js

namespace {

bool allowed_scheme(const std::string& url) {
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  if (!scheme) return false;
  gchar* lower = g_ascii_strdown(scheme, -1);
  const std::string_view s(lower);
  const bool ok = s == "http" || s == "https" || s == "mailto" || s == "tel";
  g_free(lower);
  g_free(scheme);
  return ok;
}

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(LinkLauncher launcher) : launcher_(std::move(launcher)) {}
  std::string_view family() const override { return "opener"; }
  std::string_view page_script() const override { return link_rule_script(); }

  bool handle(HostWindow&, std::string_view operation, const nlohmann::json& args, AnswerFn& answer) override {
    if (operation != "open_url") return false;
    const auto url = args.is_object() ? args.value("url", nlohmann::json()) : nlohmann::json();
    if (!url.is_string()) {
      answer(rejection("plugin:opener|open_url: missing url"));
    } else if (!allowed_scheme(url.get<std::string>())) {
      answer(rejection("plugin:opener|open_url: not allowed to open " + url.get<std::string>()));
    } else if (auto opened = launcher_(url.get<std::string>()); !opened) {
      answer(rejection("cannot open " + url.get<std::string>() + ": " + opened.error()));
    } else {
      answer({true, "null"});
    }
    return true;
  }

 private:
  LinkLauncher launcher_;
};

}  // namespace

LinkLauncher system_link_launcher() {
  return [](const std::string& url) -> std::expected<void, std::string> {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string text = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return std::unexpected(text);
  };
}

std::unique_ptr<Plugin> make_opener_plugin(LinkLauncher launcher) {
  return std::make_unique<OpenerPlugin>(std::move(launcher));
}

}  // namespace velmora::host
