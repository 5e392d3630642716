#pragma once
// The port watch on the GTK main loop. Internal to the host; tests give it notices of their own.

#include <chrono>
#include <functional>
#include <memory>

#include "host/host.hpp"
#include "serial/device_notices.hpp"

namespace velmora::host::detail {

using OpenNotices = std::function<std::expected<std::unique_ptr<DeviceNotices>, std::string>()>;

struct PortWatchTiming {
  std::chrono::milliseconds quiet{300};     // the page is told this long after the last notice
  std::chrono::milliseconds longest{1500};  // ... but no later than this after the first one
};

std::unique_ptr<Plugin> make_port_watch_plugin(OpenNotices open, PortWatchTiming timing = {});

}  // namespace velmora::host::detail
