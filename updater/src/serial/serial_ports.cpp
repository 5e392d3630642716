#include "serial/serial_ports.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "records/errors.hpp"
#include "serial/port_check.hpp"

namespace velmora {
namespace {

std::optional<std::uint16_t> parse_usb_id(const std::optional<std::string>& hex) {
  if (!hex || hex->empty()) return std::nullopt;
  std::uint16_t value = 0;
  const char* end = hex->data() + hex->size();
  const auto [ptr, ec] = std::from_chars(hex->data(), end, value, 16);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::expected<std::vector<SerialDeviceInfo>, FlashError> ports_from_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errors::serial_list_failed(std::string("cannot open ") + path));
  std::vector<SerialDeviceInfo> ports;
  try {
    for (const auto& item : ordered_json::parse(in)) {
      SerialDeviceInfo port{item.at("name").get<std::string>(), std::nullopt, item.at("portType").get<std::string>(),
                            std::nullopt, std::nullopt};
      if (!item.at("description").is_null()) port.description = item.at("description").get<std::string>();
      if (!item.at("vid").is_null()) port.vid = item.at("vid").get<std::uint16_t>();
      if (!item.at("pid").is_null()) port.pid = item.at("pid").get<std::uint16_t>();
      ports.push_back(std::move(port));
    }
  } catch (const ordered_json::exception& e) {
    return std::unexpected(errors::serial_list_failed(e.what()));
  }
  return ports;
}

const char* test_ports_file() {
  const char* seam = std::getenv("VELMORA_TEST_SERIAL_PORTS");
  return seam != nullptr && *seam != '\0' ? seam : nullptr;
}

// What the port check's thread hands back. Shared: a check left behind ends after its caller.
struct PendingCheck {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<PortProblem> problem;
};

enum class Waited { done, too_long, stopped };

// find_port_problem on a thread of its own, waited for at most `limit`: a file system that
// does not answer can hold the check for ever, and the flash must neither hang with it nor stop
// hearing Ctrl+C. `stop` is looked at between short waits, since a signal handler cannot wake a
// condition variable.
std::pair<Waited, std::optional<PortProblem>> find_problem_within(const std::string& port,
                                                                  const std::atomic<bool>* stop,
                                                                  std::chrono::milliseconds limit) {
  auto pending = std::make_shared<PendingCheck>();
  try {
    std::thread([pending, port] {
      auto problem = find_port_problem(port);
      const std::lock_guard lock(pending->mutex);
      pending->problem = std::move(problem);
      pending->done = true;
      pending->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {Waited::done, find_port_problem(port)};  // no thread to spare: check here
  }
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + limit;
  std::unique_lock lock(pending->mutex);
  while (!pending->done) {
    if (stop != nullptr && stop->load()) return {Waited::stopped, std::nullopt};
    const clock::time_point now = clock::now();
    if (now >= deadline) return {Waited::too_long, std::nullopt};
    pending->finished.wait_for(lock, std::min<clock::duration>(deadline - now, std::chrono::milliseconds(50)));
  }
  return {Waited::done, std::move(pending->problem)};
}

}  // namespace

std::optional<SerialDeviceInfo> to_serial_device_info(const TtyRecord& record) {
  // Consoles and pseudo terminals have no hardware parent; Bluetooth RFCOMM ports are virtual
  // devices too but are real serial links.
  const bool rfcomm = record.sysname.starts_with("rfcomm");
  if (record.devnode.empty() || (!record.has_parent && !rfcomm)) return std::nullopt;
  // The kernel registers a fixed number of legacy 8250 ports whether or not a UART answers.
  if (record.uart_type == "0") return std::nullopt;

  SerialDeviceInfo port{record.devnode, std::nullopt, "unknown", std::nullopt, std::nullopt};
  if (record.bus == "usb") {
    const auto vid = parse_usb_id(record.vendor_id);
    const auto pid = parse_usb_id(record.product_id);
    if (vid && pid) {
      port.portType = "usb";
      port.vid = vid;
      port.pid = pid;
      port.description = record.product;
    }
  } else if (record.bus == "pci") {
    port.portType = "pci";
  } else if (record.bus == "bluetooth" || rfcomm) {
    port.portType = "bluetooth";
  }
  return port;
}

std::optional<FlashError> check_port_for_flash(const std::string& port, const std::atomic<bool>* stop,
                                               std::chrono::milliseconds limit) {
  if (const char* seam = test_ports_file()) {
    const auto listed = ports_from_file(seam);
    if (listed && std::ranges::any_of(*listed, [&](const SerialDeviceInfo& p) { return p.name == port; }))
      return std::nullopt;
  }
  const auto [waited, problem] = find_problem_within(port, stop, limit);
  if (waited == Waited::stopped) return errors::interrupted();
  if (!problem) return std::nullopt;  // none seen, or the check took too long: the tool will tell
  switch (problem->kind) {
    case PortProblem::Kind::missing:
      return errors::port_disconnected(port);
    case PortProblem::Kind::not_serial:
      return errors::port_not_serial(port);
    case PortProblem::Kind::no_access:
      return problem->group_grants ? errors::port_group_denied(problem->group) : errors::port_access_denied(port);
    case PortProblem::Kind::busy:
      return errors::port_busy(problem->program, problem->pid);
  }
  return std::nullopt;
}

std::expected<std::vector<SerialDeviceInfo>, FlashError> list_serial_ports() {
  if (const char* seam = test_ports_file()) return ports_from_file(seam);
  auto records = enumerate_tty_devices();
  if (!records) return std::unexpected(errors::serial_list_failed(records.error()));
  std::vector<SerialDeviceInfo> ports;
  for (const auto& record : *records)
    if (auto port = to_serial_device_info(record)) ports.push_back(std::move(*port));
  return ports;
}

std::optional<SerialDeviceInfo> find_serial_port(const std::string& name) {
  const auto ports = list_serial_ports();
  if (!ports) return std::nullopt;
  for (const SerialDeviceInfo& port : *ports)
    if (port.name == name) return port;
  return std::nullopt;
}

bool is_usb_serial_jtag(const SerialDeviceInfo& port) { return port.vid == 0x303A && port.pid == 0x1001; }

}  // namespace velmora
