/*
 * Turns the page's dialog calls into requests for a toolkit backend, and the backend's results
 * into JSON answers. "open" is handled first; any other operation goes to read_message_request,
 * which also decides whether it is known at all. The answer function moves into the callback given
 * to the backend, so the reply goes out when that callback runs. Between calls the plug-in
 * remembers the folder of the last choice and offers it to the next open request.
 */
#include "host/dialogs.hpp"

#include "platform/paths.hpp"

namespace velmora::host {
namespace {

using json = nlohmann::json;

// A missing key, a value of another type and arguments that are no object all give "". The object
// test must come first, as value() throws on other JSON types.
std::string text_arg(const json& args, const char* key) {
  const json value = args.is_object() ? args.value(key, json()) : json();
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Compares with JSON true itself, so 1 or "true" counts as not set.
bool flag_arg(const json& args, const char* key) { return args.is_object() && args.value(key, json()) == true; }

// Malformed parts are skipped rather than failing the call: extensions ["bin", 7] keep just "bin",
// and a filter left with no extension is dropped.
std::vector<FileFilter> read_filters(const json& args) {
  std::vector<FileFilter> out;
  const json filters = args.is_object() ? args.value("filters", json::array()) : json::array();
  if (!filters.is_array()) return out;
  for (const json& filter : filters) {
    if (!filter.is_object()) continue;
    FileFilter f{text_arg(filter, "name"), {}};
    const json extensions = filter.value("extensions", json::array());
    if (!extensions.is_array()) continue;
    for (const json& ext : extensions)
      if (ext.is_string()) f.extensions.push_back(ext.get<std::string>());
    if (!f.extensions.empty()) out.push_back(std::move(f));
  }
  return out;
}

// One path, or every path when several were asked for; null when cancelled.
std::string chosen_json(const std::vector<std::string>& paths, bool multiple) {
  if (multiple) return dump_json(ordered_json(paths));
  return paths.empty() ? "null" : dump_json(ordered_json(paths.front()));
}

// The folder part of a chosen path, as the toolkit gave it.
std::string folder_of(const std::string& path) { return utf8_from_path(path_from_utf8(path).parent_path()); }

class DialogPlugin final : public Plugin {
 public:
  explicit DialogPlugin(std::unique_ptr<DialogBackend> backend) : backend_(std::move(backend)) {}
  std::string_view family() const override { return "dialog"; }
  void attach(HostWindow& window) override { backend_->attach(window); }

  bool handle(HostWindow& window, std::string_view operation, const json& args, AnswerFn& answer) override {
    if (operation == "open") {
      OpenRequest request = read_open_request(args);
      // The page has no say in the folder; read_open_request leaves it empty for this line to
      // fill.
      request.folder = *last_folder_;
      // `multiple` is copied into the callback because `request` is a local that ends with this
      // call.
      backend_->open(window, request,
                     [answer = std::move(answer), multiple = request.multiple, last = last_folder_](auto chosen) {
                       // A cancel or an error keeps the earlier folder. With several paths, the
                       // first one decides.
                       if (chosen && !chosen->empty()) *last = folder_of(chosen->front());
                       answer(chosen ? CallAnswer{true, chosen_json(*chosen, multiple)}
                                     : rejection("plugin:dialog|open: " + chosen.error()));
                     });
      return true;
    }
    const auto request = read_message_request(operation, args);
    // Returns before `answer` is moved from, so the caller still holds a usable one for an
    // operation not handled here.
    if (!request) return false;
    backend_->message(window, *request, [answer = std::move(answer), buttons = request->buttons](bool yes) {
      // A plain message answers null whichever way it was closed; "ask" and "confirm" answer true
      // or false.
      answer({true, buttons == Buttons::ok ? "null" : yes ? "true" : "false"});
    });
    return true;
  }

 private:
  std::unique_ptr<DialogBackend> backend_;
  // Shared with the dialog's answer, which may come after the plug-in is gone.
  std::shared_ptr<std::string> last_folder_ = std::make_shared<std::string>();
};

}  // namespace

OpenRequest read_open_request(const json& args) {
  return {text_arg(args, "title"), flag_arg(args, "multiple"), flag_arg(args, "directory"), read_filters(args), {}};
}

// The operation alone picks the buttons; `kind` affects only the message kind, and an unknown or
// missing one counts as info.
std::optional<MessageRequest> read_message_request(std::string_view operation, const json& args) {
  Buttons buttons = Buttons::ok;
  if (operation == "ask") {
    buttons = Buttons::yes_no;
  } else if (operation == "confirm") {
    buttons = Buttons::ok_cancel;
  } else if (operation != "message") {
    return std::nullopt;
  }
  const std::string kind = text_arg(args, "kind");
  const MessageKind k = kind == "warning" ? MessageKind::warning
                        : kind == "error" ? MessageKind::error
                                          : MessageKind::info;
  return MessageRequest{k, text_arg(args, "title"), text_arg(args, "message"), buttons};
}

std::unique_ptr<Plugin> make_dialog_plugin(std::unique_ptr<DialogBackend> backend) {
  return std::make_unique<DialogPlugin>(std::move(backend));
}

}  // namespace velmora::host
