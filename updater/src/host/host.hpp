#pragma once
// The webview host: one window showing the page from the content table, the bridge between
// page and back end, the host's own operations as plug-ins, and the permission grant.
// This header names no toolkit: host_base holds what every toolkit shares, gtk/ the GTK 3 +
// WebKitGTK back end and webview2/ the Windows one.
//
// Threads: everything here runs on the thread that called HostBuilder::run, except
// AnswerFn, AppHandle::emit and the UiThread, which any thread may call.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "build_info.hpp"
#include "host/call.hpp"
#include "host/content.hpp"
#include "host/grant.hpp"
#include "host/ui_thread.hpp"

namespace velmora::host {

struct WindowSettings {
  std::string label = "main";
  std::string title = "Velmora Updater";
  int width = 980;  // logical pixels
  int height = 680;
  bool resizable = true;
  bool decorated = true;
  bool file_drop = true;  // dropped files are reported to the page, never opened by it
};

struct AppContext {
  // The reverse-DNS id that names the desktop entry and the icon; the window carries it, so
  // the desktop matches the window to its entry.
  std::string identifier = VELMORA_APP_ID;
  WindowSettings window;
  const ContentTable* content = nullptr;
  const Grant* grant = nullptr;
  std::span<const std::uint8_t> icon_rgba;  // 16 by 16, 8-bit RGBA; empty for none
};

inline constexpr std::string_view drag_drop_event = "velmora://drag-drop";
// Sent when serial ports may have come or gone, once per burst of system notices.
inline constexpr std::string_view serial_changed_event = "serial:changed";

// The running window, as plug-ins and test hooks see it. Main thread only.
class HostWindow {
 public:
  virtual ~HostWindow() = default;
  virtual void* native_window() = 0;   // the toolkit's window
  virtual void* native_webview() = 0;  // the toolkit's webview
  // Runs `body` as an async function in the page; `done` gets the JSON of its awaited result,
  // or the error text.
  virtual void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) = 0;
  // Sends an event to the page (when it listens to it), in order with every answer.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Closes the window as the user would (asking first while the close guard says so); the run
  // loop then ends.
  virtual void close() = 0;
  // The window's thread, for work to run there now or later.
  virtual UiThread& ui_thread() = 0;
};

// A family of the host's own operations, called as "plugin:<family>|<operation>".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view family() const = 0;
  // Script installed in the page after the bridge, or empty.
  virtual std::string_view page_script() const { return {}; }
  // Called once the window and its webview exist.
  virtual void attach(HostWindow&) {}
  // Called when the window goes: whatever the plug-in took of it is let go.
  virtual void detach(HostWindow&) {}
  // Handles a granted operation and answers it exactly once; false, without answering, when
  // this host does not implement the operation.
  virtual bool handle(HostWindow& window, std::string_view operation, const nlohmann::json& args, AnswerFn& answer) = 0;
};

// The one handler of the application's commands; false when it does not know the name.
using CommandHandler = std::function<bool(const std::shared_ptr<AppHandle>& app, std::string_view name,
                                          const nlohmann::json& args, AnswerFn answer)>;

// Asked when the user closes the window: while busy() says work would be lost by closing, the
// user is asked first, with the default on keeping the window; closing anyway calls
// before_close() first. Main thread only.
struct CloseGuard {
  std::function<bool()> busy;
  std::string question;    // "A flash is in progress. ..."
  std::string keep_label;  // "Keep flashing"
  std::string close_label;  // "Close anyway"
  std::function<void()> before_close;
};

class HostBuilder {
 public:
  virtual ~HostBuilder() = default;
  virtual HostBuilder& add_plugin(std::unique_ptr<Plugin> plugin) = 0;
  virtual HostBuilder& set_command_handler(CommandHandler handler) = 0;
  // Called once, when the page has finished loading (tests and benchmarks drive it from here).
  virtual HostBuilder& on_page_loaded(std::function<void(HostWindow&)> hook) = 0;
  virtual HostBuilder& set_close_guard(CloseGuard guard) = 0;
  // Opens the window, serves the page and runs the event loop until the window is closed.
  // Fails with the host's own description when the host cannot start.
  virtual std::expected<void, std::string> run(const AppContext& context) = 0;
};

std::unique_ptr<HostBuilder> make_host_builder();

// File-open dialog, message and confirm boxes, and the page's alert and confirm.
std::unique_ptr<Plugin> make_dialog_plugin();

// Watches the system for serial ports coming and going, on the main loop without polling, and
// tells the page serial_changed_event once the notices have gone quiet for a moment (a board
// that resets re-enumerates in a burst). Where the system's notices cannot be had, nothing is
// sent and the page's own refresh still works.
std::unique_ptr<Plugin> make_port_watch_plugin();

// Opens an address with the system's default handler; fails with the system's description.
using LinkLauncher = std::function<std::expected<void, std::string>(const std::string& url)>;
LinkLauncher system_link_launcher();
// The link opener: "open_url" for web, mail and telephone addresses, and the click rule.
std::unique_ptr<Plugin> make_opener_plugin(LinkLauncher launcher);

// What the desktop does for the page besides dialogs and links; each platform supplies its own.
// A service left empty makes its operation "not supported by this host". Main thread only.
struct DesktopServices {
  // The native save dialog, offering `suggested_name`; `done` gets the chosen path, or nothing
  // when the user cancels.
  std::function<void(HostWindow&, const std::string& suggested_name,
                     std::function<void(std::optional<std::string>)> done)>
      ask_save_path;
  // Puts text on the clipboard.
  std::function<std::expected<void, std::string>(HostWindow&, const std::string& text)> copy_text;
  // Whether the window is the one the user works in (it has the keyboard focus).
  std::function<bool(HostWindow&)> window_focused;
  // Shows a desktop notification on behalf of the window.
  std::function<std::expected<void, std::string>(HostWindow&, const std::string& title, const std::string& body)>
      notify;
};
DesktopServices system_desktop_services();
// "save_text" (the save dialog, then the text written as is to the chosen file), "copy_text",
// "notify" (only while the window is not focused) and "file_size".
std::unique_ptr<Plugin> make_desktop_plugin(DesktopServices services);

}  // namespace velmora::host
