/*
 * Lists the tty devices udev knows, as plain records that outlive the udev objects they came from.
 * A scan yields sysfs paths, each path is opened as a device, and its attributes and those of its
 * USB ancestor are copied out. Devices are not filtered by kind here: the bus, parent and UART
 * type are recorded for the caller to judge.
 */
#include <libudev.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/os_error.hpp"
#include "serial/serial_ports.hpp"

namespace velmora {
namespace {

using Udev = std::unique_ptr<udev, decltype(&udev_unref)>;
using Enumerate = std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)>;
using Device = std::unique_ptr<udev_device, decltype(&udev_device_unref)>;

// libudev returns null for an attribute that is absent and keeps ownership of the text it does
// return, hence the copy.
std::optional<std::string> text_or_none(const char* value) {
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The nearest ancestor on a bus that tells the port's kind; a USB adapter sits below a PCI
// host controller, so nearest wins.
std::string kind_bus(udev_device* device) {
  // The walk starts at the parent, so the port's own "tty" subsystem is not considered. Other
  // subsystems on the way, such as "usb-serial", are passed over.
  for (udev_device* p = udev_device_get_parent(device); p != nullptr; p = udev_device_get_parent(p)) {
    const char* subsystem = udev_device_get_subsystem(p);
    if (subsystem == nullptr) continue;
    const std::string_view s(subsystem);
    if (s == "usb" || s == "pci" || s == "bluetooth") return std::string(s);
  }
  // Empty when no ancestor is on one of these buses, as for a virtual terminal.
  return {};
}

TtyRecord read_record(udev_device* device) {
  TtyRecord record;
  if (const char* node = udev_device_get_devnode(device)) record.devnode = node;
  if (const char* name = udev_device_get_sysname(device)) record.sysname = name;
  record.has_parent = udev_device_get_parent(device) != nullptr;
  record.bus = kind_bus(device);
  record.uart_type = text_or_none(udev_device_get_sysattr_value(device, "type"));
  if (record.bus == "usb") {
    // Parents belong to the child device and are released with it.
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
      record.vendor_id = text_or_none(udev_device_get_sysattr_value(usb, "idVendor"));
      record.product_id = text_or_none(udev_device_get_sysattr_value(usb, "idProduct"));
      record.product = text_or_none(udev_device_get_sysattr_value(usb, "product"));
    }
  }
  return record;
}

}  // namespace

std::expected<std::vector<TtyRecord>, std::string> enumerate_tty_devices() {
  // Cleared so that a leftover value from an earlier call is not reported as the cause; if libudev
  // sets none, ENOMEM is used.
  errno = 0;
  Udev context(udev_new(), &udev_unref);
  if (!context) return std::unexpected(os_error_text(errno != 0 ? errno : ENOMEM));
  Enumerate scan(udev_enumerate_new(context.get()), &udev_enumerate_unref);
  if (!scan) return std::unexpected(os_error_text(errno != 0 ? errno : ENOMEM));
  // These calls return a negative errno value, so the sign is turned before the text is looked up.
  if (int rc = udev_enumerate_add_match_subsystem(scan.get(), "tty"); rc < 0)
    return std::unexpected(os_error_text(-rc));
  if (int rc = udev_enumerate_scan_devices(scan.get()); rc < 0) return std::unexpected(os_error_text(-rc));

  std::vector<TtyRecord> records;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan.get())) {
    // The device is released at the end of each pass, which is why the record must hold copies.
    Device device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)), &udev_device_unref);
    if (device) records.push_back(read_record(device.get()));  // a device gone since the scan is not a port
  }
  return records;
}

}  // namespace velmora
