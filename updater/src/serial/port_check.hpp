#pragma once
// What keeps the flashing tool from a serial port, found before the tool starts, and USB-serial
// adapters that are plugged in but got no serial port. Nothing here opens a port: opening one
// may switch its modem lines, which resets many boards.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/records.hpp"

namespace velmora {

struct PortProblem {
  enum class Kind { missing, not_serial, no_access, busy };
  Kind kind = Kind::missing;
  std::string group;          // no_access: the group owning the device node
  bool group_grants = false;  // no_access: members of that group may read and write it
  std::string program;        // busy: the name of the process holding the port open
  long pid = 0;               // busy: its process id
};

// The problem this system can see with `port`, or nothing when it sees none (or cannot tell).
// Linux: a device path that is gone, a device that is no serial line, a node this user may not
// read and write, another process holding it open. Windows: nothing yet; the tool reports its own
// failures there. It may wait as long as a stalled file system does; check_port_for_flash() does
// not. Thread-safe.
std::optional<PortProblem> find_port_problem(const std::string& port);

// How long the flash waits for the port check before it goes on without one.
inline constexpr std::chrono::milliseconds port_check_limit{5000};

// The flash run's port check: the problem above as the failure to report. The test seam of
// list_serial_ports() (VELMORA_TEST_SERIAL_PORTS) applies: a port listed there counts as
// present and free. The check runs on a thread of its own; once `limit` has passed it is left
// behind and nothing is reported, and once `stop` is set this gives "interrupted" at once.
std::optional<FlashError> check_port_for_flash(const std::string& port, const std::atomic<bool>* stop = nullptr,
                                               std::chrono::milliseconds limit = port_check_limit);

// The same text for every name of one port, so two names of one board can be told apart from
// two boards: on Linux the device number of a device node (links, a second node of the same
// device), otherwise the path with links resolved; on Windows the name without "\\.\", in
// lower case. Thread-safe.
std::string port_identity(const std::string& port);

// Known USB-serial adapters (and boards with native USB) plugged in without a serial port,
// read from a sysfs tree rooted at `sysfs`, in the order of their USB device names. Pure but for
// the reading.
std::vector<PortlessAdapter> scan_portless_adapters_in(const std::filesystem::path& sysfs);

// The same on this machine (Linux: /sys; Windows: none found yet). Thread-safe.
std::vector<PortlessAdapter> scan_portless_adapters();

}  // namespace velmora
