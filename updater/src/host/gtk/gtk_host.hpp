#pragma once
// The GTK 3 + WebKitGTK host window. Internal to the host; tests reach the file drop here.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "host/gtk/file_drop.hpp"
#include "host/host.hpp"

namespace velmora::host::detail {

// The way back to the page: answers and events, in the order produced, through the main queue.
// Outlives the window while flashes still hold it; after the window is gone it drops all.
class PageChannel final : public AppHandle, public std::enable_shared_from_this<PageChannel> {
 public:
  explicit PageChannel(ResourceRoots roots) : roots_(std::move(roots)) {}

  const ResourceRoots& resource_roots() const override { return roots_; }
  void emit(std::string_view event, std::string payload_json) override;  // any thread
  void answer(std::int64_t id, CallAnswer answer);                       // any thread

  // Main thread only.
  void attach(WebKitWebView* view) { view_ = view; }
  void detach() { view_ = nullptr; }
  int listen(const std::string& event);
  void unlisten(const std::string& event, int id);
  void forget_listeners() { listeners_.clear(); }

 private:
  void run_script(const std::string& script);

  ResourceRoots roots_;
  WebKitWebView* view_ = nullptr;
  std::map<int, std::string> listeners_;  // listener id -> event name
  int next_listener_ = 1;
};

class GtkHost final : public HostWindow {
 public:
  GtkHost(const AppContext& context, std::shared_ptr<PageChannel> channel,
          std::vector<std::unique_ptr<Plugin>>& plugins, CommandHandler& commands);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  // Creates the window and the webview and starts loading the page.
  std::expected<void, std::string> open(std::function<void(HostWindow&)> on_loaded);

  void* native_window() override { return window_; }
  void* native_webview() override { return view_; }
  void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) override;
  void emit(std::string_view event, std::string payload_json) override;
  void close() override;

  FileDrop& file_drop() { return drop_; }
  // The page message as the script handler receives it (JSON text).
  void receive(const std::string& message);
  bool shows_own_content() const;

 private:
  void create_view();
  void release_view();
  void call_plugin(std::string_view name, const nlohmann::json& args, AnswerFn answer);
  void install_scripts();
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static void on_load(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void on_destroy(GtkWidget*, gpointer);

  const AppContext& context_;
  std::shared_ptr<PageChannel> channel_;
  std::vector<std::unique_ptr<Plugin>>& plugins_;
  CommandHandler& commands_;
  std::function<void(HostWindow&)> on_loaded_;
  std::string key_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  FileDrop drop_;
};

}  // namespace velmora::host::detail
