#pragma once
// Listing the serial ports present.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "records/records.hpp"

namespace velmora {

// What the enumerator saw of one terminal device, before deciding whether it is a serial port.
struct TtyRecord {
  std::string devnode;                    // "/dev/ttyUSB0"; empty when the device has no node
  std::string sysname;                    // "ttyUSB0"
  bool has_parent = false;                // false for virtual terminals: consoles, pseudo terminals
  std::string bus;                        // subsystem of the nearest parent among "usb", "pci", "bluetooth"; else empty
  std::optional<std::string> uart_type;   // the "type" attribute of 8250-style ports ("0" = no UART)
  std::optional<std::string> vendor_id;   // USB idVendor, hexadecimal text
  std::optional<std::string> product_id;  // USB idProduct, hexadecimal text
  std::optional<std::string> product;     // USB product text
};

// The port as listed, or nothing when the record is not a serial port that is present. Pure.
std::optional<SerialDeviceInfo> to_serial_device_info(const TtyRecord& record);

// Every terminal device the system enumerates, in its order; the error is the system's text.
// Thread-safe.
std::expected<std::vector<TtyRecord>, std::string> enumerate_tty_devices();

// The ports present, or "serial_list_failed".
//
// Test seam: when the environment variable VELMORA_TEST_SERIAL_PORTS names a JSON file holding
// an array of SerialDeviceInfo objects, those are the answer and nothing is enumerated. It lets
// end-to-end tests of the app list a port on machines without serial hardware.
std::expected<std::vector<SerialDeviceInfo>, FlashError> list_serial_ports();

// The port of that name as listed, or nothing when it is not listed or the listing failed.
std::optional<SerialDeviceInfo> find_serial_port(const std::string& name);

// The chip's own USB port (USB-Serial/JTAG, 303A:1001), which resets by a sequence of its own
// and vanishes while the chip restarts. Pure.
bool is_usb_serial_jtag(const SerialDeviceInfo& port);

}  // namespace velmora
