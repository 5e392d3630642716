#pragma once
// What every back end shares, so that each keeps only what its toolkit needs: the builder and
// its parts, and a window base with the page bridge, the plug-ins, the page's load events, the
// navigation rule, file drops and the question before closing during work. A back end derives
// its window from HostBase and its builder from BuilderBase. UI thread only, but for what
// HostWindow and UiThread allow from any thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/drop_events.hpp"
#include "host/host.hpp"
#include "host/navigation.hpp"
#include "host/page_bridge.hpp"

namespace velmora::host {

// What goes into a builder before it runs.
struct HostParts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  CommandHandler commands;
  std::function<void(HostWindow&)> on_loaded;
  CloseGuard close_guard;
};

class BuilderBase : public HostBuilder {
 public:
  HostBuilder& add_plugin(std::unique_ptr<Plugin> plugin) override;
  HostBuilder& set_command_handler(CommandHandler handler) override;
  HostBuilder& on_page_loaded(std::function<void(HostWindow&)> hook) override;
  HostBuilder& set_close_guard(CloseGuard guard) override;

 protected:
  HostParts parts_;
};

class HostBase : public HostWindow {
 public:
  // `ui` lives as long as any answer or event may still be posted to it.
  HostBase(const AppContext& context, HostParts& parts, std::string origin, std::shared_ptr<UiThread> ui);
  ~HostBase() override;
  HostBase(const HostBase&) = delete;
  HostBase& operator=(const HostBase&) = delete;

  // Opens the window with the back end's open_window(); fails before any window shows when
  // there is no page to show.
  std::expected<void, std::string> open();

  void emit(std::string_view event, std::string payload_json) final;
  UiThread& ui_thread() final { return *ui_; }

 protected:
  // For the back end, as its toolkit reports what happens:
  // the webview exists, before the page loads: the plug-ins take hold of it;
  void webview_ready();
  // a new document has been committed;
  void page_committed();
  // a load has finished: the first one runs the page-loaded hook;
  void page_loaded();
  // the page posted a message; `source` is the address of the document that posted it;
  void message_from_page(std::string_view message, std::string_view source);
  // whether the main frame or a frame may go where the navigation leads;
  bool may_navigate(const Navigation& navigation) const { return navigation_allowed(origin_, navigation); }
  // the user asked to close the window (the toolkit leaves the closing to this): while the close
  // guard says work would be lost, the user is asked first; then destroy_window();
  void close_requested();
  // the window is being destroyed: the plug-ins let go of it and nothing reaches the page any
  // more. Idempotent.
  void window_gone();

  bool is_own(std::string_view uri) const { return is_own_address(uri, origin_); }
  const std::string& origin() const { return origin_; }
  const AppContext& context() const { return context_; }
  std::string page_script() const { return bridge_.page_script(); }
  DropEvents& drops() { return drops_; }

 private:
  // What the back end does with its toolkit.
  virtual std::expected<void, std::string> open_window() = 0;
  virtual void run_script(const std::string& script) = 0;
  // Asks whether to close anyway; `done` gets the answer, true for closing.
  virtual void ask_to_close(const CloseGuard& guard, std::function<void(bool close)> done) = 0;
  virtual void destroy_window() = 0;

  const AppContext& context_;
  HostParts& parts_;
  const std::string origin_;
  std::shared_ptr<UiThread> ui_;
  PageBridge bridge_;
  DropEvents drops_;
  bool asking_ = false;  // the question before closing is showing
  bool attached_ = false;  // the plug-ins hold on to the window
};

}  // namespace velmora::host
