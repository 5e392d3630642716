#pragma once
// The port watch: the system's notices of devices coming and going, on the UI thread, reach the
// page as one serial_changed_event per burst (a board that resets re-enumerates in a burst).
// Each system supplies where its notices come from; the debounce is the same on all.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "host/debounce.hpp"
#include "host/host.hpp"

namespace velmora::host {

// Notices keep coming while this lives.
class NoticeWatch {
 public:
  virtual ~NoticeWatch() = default;
};

// Starts watching once the window exists; `noticed` is called on the UI thread for each notice
// that may have changed the ports. Fails with the reason when the system's notices cannot be had.
using StartNotices = std::function<std::expected<std::unique_ptr<NoticeWatch>, std::string>(
    HostWindow& window, std::function<void()> noticed)>;

std::unique_ptr<Plugin> make_port_watch_plugin(StartNotices start, Debounce::Timing timing = {});

}  // namespace velmora::host
