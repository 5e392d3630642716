#pragma once
// The GTK 3 + WebKitGTK host window. Internal to the host; tests reach the file drop here.

#include <memory>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "host/gtk/file_drop.hpp"
#include "host/host_base.hpp"

namespace velmora::host::detail {

// Leaves only editing actions (copy, cut, paste, delete, select all) in the webview's context
// menu; false when none is left and the menu should not show.
bool keep_editing_actions(WebKitContextMenu* menu);

// The question before closing during work, modal to the window: "Close anyway" or the default,
// keeping the window (Enter, Escape and closing the box keep it too). dialog_plugin.cpp.
void ask_close_anyway(GtkWindow* parent, const CloseGuard& guard, std::function<void(bool close)> done);

class GtkHost final : public HostBase {
 public:
  GtkHost(const AppContext& context, HostParts& parts);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  void* native_window() override { return window_; }
  void* native_webview() override { return view_; }
  void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) override;
  void close() override;

  FileDrop& file_drop() { return drop_; }

 private:
  std::expected<void, std::string> open_window() override;
  void run_script(const std::string& script) override;
  void ask_to_close(const CloseGuard& guard, std::function<void(bool close)> done) override;
  void destroy_window() override;

  void create_view();
  void release_view();
  void install_scripts();
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static void on_load(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool page_committed_ = false;  // the page has been shown once
  FileDrop drop_;
};

}  // namespace velmora::host::detail
