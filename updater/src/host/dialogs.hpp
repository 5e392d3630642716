#pragma once
// The file dialog plug-in: what the page asks for ("plugin:dialog|open", "message", "ask",
// "confirm") read and answered the same way on every toolkit; each toolkit shows its own boxes
// through a DialogBackend. Main thread only.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.hpp"

namespace velmora::host {

struct FileFilter {
  std::string name;                     // "Firmware"
  std::vector<std::string> extensions;  // {"zip"}, without the dot
};

struct OpenRequest {
  std::string title;  // empty: the toolkit's own
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;  // those with at least one extension
  // Where the dialog opens: the folder of the last file chosen while the app runs; empty before
  // any, and the toolkit then opens on the user's Downloads folder rather than an empty "Recent".
  std::string folder;
};

enum class MessageKind { info, warning, error };
enum class Buttons { ok, yes_no, ok_cancel };

struct MessageRequest {
  MessageKind kind = MessageKind::info;
  std::string title;  // empty: the toolkit's own
  std::string message;
  Buttons buttons = Buttons::ok;
};

// Missing or mistyped arguments read as their defaults: the page's own calls are well formed.
OpenRequest read_open_request(const nlohmann::json& args);
// "message" (OK), "ask" (Yes and No) and "confirm" (OK and Cancel); nothing for other operations.
std::optional<MessageRequest> read_message_request(std::string_view operation, const nlohmann::json& args);

// The toolkit's boxes. Each answers exactly once, when the user has closed it.
class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  // Shows the page's own alert() and confirm() as the toolkit's boxes.
  virtual void attach(HostWindow&) {}
  // The chosen paths, none when cancelled; or why the dialog could not be shown.
  using Chosen = std::expected<std::vector<std::string>, std::string>;
  virtual void open(HostWindow& window, const OpenRequest& request, std::function<void(Chosen)> done) = 0;
  // `yes` for Yes or OK.
  virtual void message(HostWindow& window, const MessageRequest& request, std::function<void(bool yes)> done) = 0;
};

std::unique_ptr<Plugin> make_dialog_plugin(std::unique_ptr<DialogBackend> backend);

}  // namespace velmora::host
