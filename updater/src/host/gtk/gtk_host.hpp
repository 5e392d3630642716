#pragma once
// The GTK 3 + WebKitGTK host window. Internal to the host; tests reach the file drop here.

#include <memory>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "host/gtk/file_drop.hpp"
#include "host/host.hpp"
#include "host/page_bridge.hpp"

namespace velmora::host::detail {

// Leaves only editing actions (copy, cut, paste, delete, select all) in the webview's context
// menu; false when none is left and the menu should not show.
bool keep_editing_actions(WebKitContextMenu* menu);

class GtkHost final : public HostWindow {
 public:
  GtkHost(const AppContext& context, std::vector<std::unique_ptr<Plugin>>& plugins, CommandHandler& commands);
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

 private:
  bool shows_own_content() const;
  void create_view();
  void release_view();
  void install_scripts();
  void run_script(const std::string& script);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static void on_load(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void on_destroy(GtkWidget*, gpointer);

  const AppContext& context_;
  std::vector<std::unique_ptr<Plugin>>& plugins_;
  std::function<void(HostWindow&)> on_loaded_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool page_committed_ = false;  // the page has been shown once
  PageBridge bridge_;
  FileDrop drop_;
};

}  // namespace velmora::host::detail
