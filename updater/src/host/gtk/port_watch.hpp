#pragma once
// The port watch on the GTK main loop. Internal to the host; tests give it notices of their own.

#include <functional>
#include <memory>

#include "host/port_watch.hpp"
#include "serial/device_notices.hpp"

namespace velmora::host::detail {

using OpenNotices = std::function<std::expected<std::unique_ptr<DeviceNotices>, std::string>()>;
using PortWatchTiming = Debounce::Timing;

// The watch over notices read from a descriptor on the main loop.
std::unique_ptr<Plugin> make_port_watch_plugin(OpenNotices open, PortWatchTiming timing = {});

}  // namespace velmora::host::detail
