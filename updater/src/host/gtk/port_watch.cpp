#include "host/gtk/port_watch.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>

namespace velmora::host {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

class PortWatch final : public Plugin {
 public:
  PortWatch(OpenNotices open, PortWatchTiming timing) : open_(std::move(open)), timing_(timing) {}
  ~PortWatch() override {
    if (watch_ != 0) g_source_remove(watch_);
    if (timer_ != 0) g_source_remove(timer_);
  }
  PortWatch(const PortWatch&) = delete;
  PortWatch& operator=(const PortWatch&) = delete;

  std::string_view family() const override { return "port-watch"; }
  bool handle(HostWindow&, std::string_view, const nlohmann::json&, AnswerFn&) override { return false; }

  void attach(HostWindow& window) override {
    window_ = &window;
    auto opened = open_();
    if (!opened) {
      // The app works without it: the page lists the ports on start-up and on request.
      std::fprintf(stderr, "velmora updater: serial ports are not watched: %s\n", opened.error().c_str());
      return;
    }
    notices_ = std::move(*opened);
    watch_ = g_unix_fd_add(notices_->descriptor(), G_IO_IN, on_readable, this);
  }

 private:
  static gboolean on_readable(gint, GIOCondition condition, gpointer self_ptr) {
    auto* self = static_cast<PortWatch*>(self_ptr);
    if ((condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) != 0) {
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (self->notices_->take()) self->noticed();
    return G_SOURCE_CONTINUE;
  }

  // Each notice moves the deadline to `quiet` from now, capped at `longest` after the first
  // notice of the burst, so a device that keeps chattering still gets its refresh.
  void noticed() {
    const auto now = Clock::now();
    if (timer_ == 0) burst_start_ = now;
    const auto due = std::min(now + timing_.quiet, burst_start_ + timing_.longest);
    if (timer_ != 0) g_source_remove(timer_);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
    timer_ = g_timeout_add(static_cast<guint>(std::max<long long>(wait, 0)), on_quiet, this);
  }

  static gboolean on_quiet(gpointer self_ptr) {
    auto* self = static_cast<PortWatch*>(self_ptr);
    self->timer_ = 0;
    self->window_->emit(serial_changed_event, "null");
    return G_SOURCE_REMOVE;
  }

  OpenNotices open_;
  PortWatchTiming timing_;
  HostWindow* window_ = nullptr;
  std::unique_ptr<DeviceNotices> notices_;
  guint watch_ = 0;
  guint timer_ = 0;
  Clock::time_point burst_start_;
};

}  // namespace

std::unique_ptr<Plugin> make_port_watch_plugin(OpenNotices open, PortWatchTiming timing) {
  return std::make_unique<PortWatch>(std::move(open), timing);
}

}  // namespace detail

std::unique_ptr<Plugin> make_port_watch_plugin() { return detail::make_port_watch_plugin(open_device_notices); }

}  // namespace velmora::host
