// The desktop plug-in: saving and copying text the page hands over (the log for support),
// notifications while the user works elsewhere, and a file's size. Each platform supplies the
// desktop's own parts as DesktopServices; the rules and the file writing are the same on all.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "host/host.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/save_file.hpp"

namespace velmora::host {
namespace {

using json = nlohmann::json;

const json* text_arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? &*it : nullptr;
}

// Written whole or not at all: a half-written log would mislead whoever reads it. The path is
// UTF-8 text from the page; on Windows only path_from_utf8 reads it as such.
std::expected<void, std::string> write_text(const std::string& path, const std::string& text) {
  if (auto saved = replace_file(path_from_utf8(path), text); !saved) {
    return std::unexpected("cannot write " + path + ": " + os_error_text(saved.error()));
  }
  return {};
}

class DesktopPlugin final : public Plugin {
 public:
  explicit DesktopPlugin(DesktopServices services) : services_(std::move(services)) {}
  std::string_view family() const override { return "desktop"; }

  bool handle(HostWindow& window, std::string_view operation, const json& args, AnswerFn& answer) override {
    const std::string name = "plugin:desktop|" + std::string(operation);
    if (operation == "save_text" && services_.ask_save_path) {
      const json* text = text_arg(args, "text");
      if (!text) return answer(rejection(name + ": missing text")), true;
      const json* suggested = text_arg(args, "suggestedName");
      services_.ask_save_path(window, suggested ? suggested->get<std::string>() : std::string(),
                              [answer, content = text->get<std::string>()](std::optional<std::string> path) {
                                if (!path) return answer({true, "null"});
                                if (auto written = write_text(*path, content); !written) {
                                  return answer(rejection(written.error()));
                                }
                                answer({true, dump_json(ordered_json(*path))});
                              });
      return true;
    }
    if (operation == "copy_text" && services_.copy_text) {
      const json* text = text_arg(args, "text");
      if (!text) return answer(rejection(name + ": missing text")), true;
      auto copied = services_.copy_text(window, text->get<std::string>());
      answer(copied ? CallAnswer{true, "null"} : rejection(copied.error()));
      return true;
    }
    if (operation == "notify" && services_.notify && services_.window_focused) {
      const json* title = text_arg(args, "title");
      const json* body = text_arg(args, "body");
      if (!title || !body) return answer(rejection(name + ": missing title or body")), true;
      // The user is looking at the page already: it says the same.
      if (services_.window_focused(window)) return answer({true, "false"}), true;
      auto sent = services_.notify(window, title->get<std::string>(), body->get<std::string>());
      answer(sent ? CallAnswer{true, "true"} : rejection(sent.error()));
      return true;
    }
    if (operation == "file_size") {
      const json* path = text_arg(args, "path");
      if (!path) return answer(rejection(name + ": missing path")), true;
      std::error_code error;
      const auto size = std::filesystem::file_size(path_from_utf8(path->get<std::string>()), error);
      answer({true, error ? "null" : std::to_string(size)});
      return true;
    }
    return false;
  }

 private:
  DesktopServices services_;
};

}  // namespace

std::unique_ptr<Plugin> make_desktop_plugin(DesktopServices services) {
  return std::make_unique<DesktopPlugin>(std::move(services));
}

}  // namespace velmora::host
