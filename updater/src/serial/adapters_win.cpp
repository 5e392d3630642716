// USB-serial adapters without a COM port on Windows: the present USB devices of known adapters,
// with the problem the system records for each, against the COM ports present.
#include <set>
#include <utility>

#include "platform/paths.hpp"
#include "serial/port_check.hpp"
#include "serial/serial_ports.hpp"
#include "serial/setupapi_win.hpp"

namespace velmora {
namespace {

using UsbIds = std::pair<std::uint16_t, std::uint16_t>;

// CM_PROB_FAILED_INSTALL: "The drivers for this device are not installed."
constexpr unsigned long no_driver_installed = 28;

// The USB ids of the COM ports present. A port's device may be the adapter itself, a function of
// a composite board, or a child of a vendor's bus driver; the ids are the same on all of them.
std::set<UsbIds> ids_with_a_port() {
  std::set<UsbIds> ids;
  const auto ports = list_serial_ports();
  if (!ports) return ids;
  for (const auto& port : *ports)
    if (port.vid && port.pid) ids.emplace(*port.vid, *port.pid);
  return ids;
}

std::optional<PortlessAdapter> portless(HDEVINFO set, SP_DEVINFO_DATA& device, const std::set<UsbIds>& with_port) {
  const auto hardware_id = detail::registry_property(set, device, SPDRP_HARDWAREID);
  if (!hardware_id) return std::nullopt;
  const auto vid = detail::usb_id_after(*hardware_id, L"VID_");
  const auto pid = detail::usb_id_after(*hardware_id, L"PID_");
  const KnownAdapter* known = vid && pid ? find_known_adapter(*vid, *pid) : nullptr;
  if (!known) return std::nullopt;
  const unsigned long problem = detail::problem_code(set, device);
  // A composite board's functions ("&MI_00") speak for themselves only when one has a problem.
  const bool function = hardware_id->find(L"&MI_") != std::wstring::npos;
  if (problem == 0 && (with_port.contains({*vid, *pid}) || function)) return std::nullopt;
  const char* cause = problem == no_driver_installed ? "driver_missing" : problem != 0 ? "driver_failed" : "no_port";
  std::optional<std::string> product;
  if (const auto description = detail::registry_property(set, device, SPDRP_DEVICEDESC))
    product = utf8_from_wide(*description);
  return PortlessAdapter{std::string(known->name), *vid, *pid, std::move(product), std::string(known->windows_driver),
                         cause};
}

}  // namespace

std::vector<PortlessAdapter> scan_portless_adapters() {
  std::vector<PortlessAdapter> adapters;
  HDEVINFO raw = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (raw == INVALID_HANDLE_VALUE) return adapters;  // nothing to explain then
  const detail::DeviceSet set(raw);
  const std::set<UsbIds> with_port = ids_with_a_port();
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiEnumDeviceInfo(raw, index, &device)) break;
    if (auto adapter = portless(raw, device, with_port)) adapters.push_back(std::move(*adapter));
  }
  return adapters;
}

}  // namespace velmora
