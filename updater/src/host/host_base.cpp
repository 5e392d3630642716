/*
 * Gathers the builder's settings in one HostParts and turns a toolkit window's reports into calls
 * on the page bridge and the plug-ins. After open(), the back end reports the webview, each
 * committed document and each finished load; a close request ends in destroy_window() unless the
 * user keeps the window. window_gone() then cuts off the bridge and the plug-ins.
 */
#include "host/host_base.hpp"

#include <utility>

namespace velmora::host {

HostBuilder& BuilderBase::add_plugin(std::unique_ptr<Plugin> plugin) {
  parts_.plugins.push_back(std::move(plugin));
  return *this;
}

HostBuilder& BuilderBase::set_command_handler(CommandHandler handler) {
  parts_.commands = std::move(handler);
  return *this;
}

HostBuilder& BuilderBase::on_page_loaded(std::function<void(HostWindow&)> hook) {
  parts_.on_loaded = std::move(hook);
  return *this;
}

HostBuilder& BuilderBase::set_close_guard(CloseGuard guard) {
  parts_.close_guard = std::move(guard);
  return *this;
}

// The context and parts are kept by reference, so both must outlive the host. The bridge's posting
// hooks share ownership of the UI thread object, while its script hook and the drop callback use
// the host itself.
HostBase::HostBase(const AppContext& context, HostParts& parts, std::string origin, std::shared_ptr<UiThread> ui)
    : context_(context),
      parts_(parts),
      origin_(std::move(origin)),
      ui_(std::move(ui)),
      bridge_(*this, context.window.label, context.grant, parts.plugins, parts.commands,
              PageHooks{[ui = ui_](std::function<void()> work) { ui->post(std::move(work)); },
                        [this](const std::string& script) { run_script(script); },
                        [ui = ui_](std::chrono::milliseconds delay, std::function<void()> work) {
                          ui->post_after(delay, std::move(work));
                        }}),
      drops_([this](std::string payload) { bridge_.emit(drag_drop_event, std::move(payload)); }) {}

HostBase::~HostBase() { window_gone(); }

std::expected<void, std::string> HostBase::open() {
  if (!context_.content) return std::unexpected("no page content to show");
  return open_window();
}

void HostBase::emit(std::string_view event, std::string payload_json) { bridge_.emit(event, std::move(payload_json)); }

void HostBase::webview_ready() {
  attached_ = true;
  for (auto& plugin : parts_.plugins) plugin->attach(*this);
}

void HostBase::page_committed() { bridge_.document_changed(); }

void HostBase::page_loaded() {
  if (!parts_.on_loaded) return;
  auto hook = std::move(parts_.on_loaded);
  // Cleared before the call, so a later load, even one the hook starts, does not run it again.
  parts_.on_loaded = nullptr;
  hook(*this);
}

void HostBase::message_from_page(std::string_view message, std::string_view source) {
  bridge_.receive(message, is_own(source));
}

void HostBase::close_requested() {
  const CloseGuard& guard = parts_.close_guard;
  // Without a busy function, or when it returns false, the window goes at once and before_close is
  // not called.
  if (!guard.busy || !guard.busy()) return destroy_window();
  if (asking_) return;  // the question is on screen already
  asking_ = true;
  ask_to_close(guard, [this](bool close) {
    asking_ = false;
    if (!close) return;
    // Comes before the window is destroyed, so the callback still finds it in place.
    if (parts_.close_guard.before_close) parts_.close_guard.before_close();
    destroy_window();
  });
}

void HostBase::window_gone() {
  bridge_.detach();
  // The exchange lets the plug-ins detach once however often this is called, and not at all if
  // webview_ready() never ran.
  if (!std::exchange(attached_, false)) return;
  for (auto& plugin : parts_.plugins) plugin->detach(*this);
}

}  // namespace velmora::host
