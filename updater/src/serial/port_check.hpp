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
#include <string_view>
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

// A USB-serial bridge boards ship with, or a board's own USB port, and what gives it a port.
struct KnownAdapter {
  std::uint16_t vid;
  std::uint16_t pid;  // 0: every product of the vendor
  std::string_view name;            // "CP210x USB-serial adapter"
  std::string_view module;          // the Linux kernel module ("cp210x")
  std::string_view windows_driver;  // the Windows driver to install ("CP210x VCP driver from Silicon Labs")
};

// The known adapter with these USB ids, or null. Pure; thread-safe.
const KnownAdapter* find_known_adapter(std::uint16_t vid, std::uint16_t pid);

// Known USB-serial adapters (and boards with native USB) plugged in without a serial port,
// read from a sysfs tree rooted at `sysfs`, in the order of their USB device names. Pure but for
// the reading.
std::vector<PortlessAdapter> scan_portless_adapters_in(const std::filesystem::path& sysfs);

// The same on this machine. Linux: from /sys. Windows: the present USB devices of known adapters
// that have a device problem (cause "driver_missing" when no driver is installed, else
// "driver_failed"), or no COM port of their USB ids ("no_port"); `module` names the driver to
// install. Thread-safe.
std::vector<PortlessAdapter> scan_portless_adapters();

}  // namespace velmora
