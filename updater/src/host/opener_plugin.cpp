// The link opener: web, mail and telephone addresses go to the system's default handler, which
// each platform supplies as its LinkLauncher; everything else is refused.
#include <memory>
#include <string>

#include "host/host.hpp"
#include "platform/text.hpp"

namespace velmora::host {

std::string_view link_rule_script();  // generated at build time from link_rule.js

namespace {

// The scheme as RFC 3986 spells it (a letter, then letters, digits, "+", "-", "."), lower-cased.
std::string scheme_of(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  std::string scheme = text::ascii_lower(std::string_view(url).substr(0, colon));
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool letter = c >= 'a' && c <= 'z';
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return {};
  }
  return scheme;
}

bool allowed_scheme(const std::string& url) {
  const std::string s = scheme_of(url);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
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

std::unique_ptr<Plugin> make_opener_plugin(LinkLauncher launcher) {
  return std::make_unique<OpenerPlugin>(std::move(launcher));
}

}  // namespace velmora::host
