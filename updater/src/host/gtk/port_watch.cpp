/*
 * Feeds device notices from a file descriptor into the port watch plug-in without polling. The
 * plug-in gets a function that opens the notices and wraps them in a LoopNotices, whose main loop
 * source calls back when a read yields something to report.
 */
#include "host/gtk/port_watch.hpp"

#include <glib-unix.h>
#include <glib.h>

namespace velmora::host {
namespace detail {
namespace {

// The notices' descriptor on the main loop, for as long as this lives.
class LoopNotices final : public NoticeWatch {
 public:
  LoopNotices(std::unique_ptr<DeviceNotices> notices, std::function<void()> noticed)
      : notices_(std::move(notices)), noticed_(std::move(noticed)) {
    // The source holds a bare pointer to this object, so the object can be neither copied nor
    // moved.
    watch_ = g_unix_fd_add(notices_->descriptor(), G_IO_IN, on_readable, this);
  }
  ~LoopNotices() override {
    // Runs before the members are destroyed, so the source is gone while the notices still exist.
    if (watch_ != 0) g_source_remove(watch_);
  }
  LoopNotices(const LoopNotices&) = delete;
  LoopNotices& operator=(const LoopNotices&) = delete;

 private:
  static gboolean on_readable(gint, GIOCondition condition, gpointer self_ptr) {
    auto* self = static_cast<LoopNotices*>(self_ptr);
    if ((condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) != 0) {
      // Returning G_SOURCE_REMOVE ends the source, so the id is zeroed to keep the destructor from
      // removing it a second time.
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (self->notices_->take()) self->noticed_();
    return G_SOURCE_CONTINUE;
  }

  std::unique_ptr<DeviceNotices> notices_;
  std::function<void()> noticed_;
  guint watch_ = 0;
};

}  // namespace

std::unique_ptr<Plugin> make_port_watch_plugin(OpenNotices open, PortWatchTiming timing) {
  return host::make_port_watch_plugin(
      [open = std::move(open)](HostWindow&, std::function<void()> noticed)
          -> std::expected<std::unique_ptr<NoticeWatch>, std::string> {
        // A failure to open is passed on as the error text, and no watch is made.
        auto opened = open();
        if (!opened) return std::unexpected(opened.error());
        return std::make_unique<LoopNotices>(std::move(*opened), std::move(noticed));
      },
      timing);
}

}  // namespace detail

std::unique_ptr<Plugin> make_port_watch_plugin() { return detail::make_port_watch_plugin(open_device_notices); }

}  // namespace velmora::host
