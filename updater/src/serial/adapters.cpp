// The known USB-serial adapters, and those without a serial port read from sysfs: the USB
// devices with their ids, each interface's bound driver, and the tty below an interface when a
// driver made one.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>

#include "serial/port_check.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The bridges boards ship with, and the boards' own USB port.
constexpr std::string_view cp210x_driver = "CP210x VCP driver from Silicon Labs";
constexpr std::string_view ch341_driver = "CH341SER driver from WCH";
constexpr std::string_view ftdi_driver = "VCP driver from FTDI";
// Rows are tried from top to bottom. A product id of 0 matches whatever product the vendor has, so
// such a row must come after any row that names a product of the same vendor.
constexpr KnownAdapter known_adapters[] = {
    {0x10c4, 0xea60, "CP210x USB-serial adapter", "cp210x", cp210x_driver},
    {0x10c4, 0xea70, "CP210x USB-serial adapter", "cp210x", cp210x_driver},
    {0x10c4, 0xea71, "CP210x USB-serial adapter", "cp210x", cp210x_driver},
    {0x1a86, 0x7523, "CH34x USB-serial adapter", "ch341", ch341_driver},
    {0x1a86, 0x7522, "CH34x USB-serial adapter", "ch341", ch341_driver},
    {0x1a86, 0x5523, "CH34x USB-serial adapter", "ch341", ch341_driver},
    {0x1a86, 0x55d4, "CH910x USB-serial adapter", "cdc_acm", "CH343SER driver from WCH"},
    {0x0403, 0x6001, "FTDI USB-serial adapter", "ftdi_sio", ftdi_driver},
    {0x0403, 0x6010, "FTDI USB-serial adapter", "ftdi_sio", ftdi_driver},
    {0x0403, 0x6011, "FTDI USB-serial adapter", "ftdi_sio", ftdi_driver},
    {0x0403, 0x6014, "FTDI USB-serial adapter", "ftdi_sio", ftdi_driver},
    {0x0403, 0x6015, "FTDI USB-serial adapter", "ftdi_sio", ftdi_driver},
    {0x303a, 0, "board with native USB", "cdc_acm", "USB serial driver of Windows (usbser)"},
};

// Gives nothing when the file can't be opened or is empty. A file that starts with a newline gives
// an empty string instead.
std::optional<std::string> first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Reads bare hexadecimal digits, as sysfs writes them: "10c4" gives 0x10c4. The whole line must be
// consumed, so "10c4x" gives nothing, and so do an empty line and a value above ffff such as
// "10c40".
std::optional<std::uint16_t> usb_id(const fs::path& file) {
  const auto text = first_line(file);
  if (!text) return std::nullopt;
  std::uint16_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value, 16);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// What the device's interfaces ("1-2:1.0" below "1-2") show.
struct Interfaces {
  bool has_tty = false;
  bool claimed = false;  // a program took an interface through the raw USB file system
  // Also set when the bound driver is usbfs, so it is true whenever `claimed` is.
  bool any_driver = false;
};

// Folds the device's interfaces into one set of flags. If the device directory can't be opened,
// the loop has no entries and the flags stay false.
Interfaces read_interfaces(const fs::path& device, const std::string& name) {
  Interfaces seen;
  std::error_code ec;
  for (const auto& iface : fs::directory_iterator(device, ec)) {
    // The colon matters: for "1-2" it admits "1-2:1.0" but not "1-2.1", a device behind a hub, nor
    // plain attribute files.
    if (!iface.path().filename().string().starts_with(name + ":")) continue;
    std::error_code link_ec;
    // The link's last component is the driver's name. An interface with no driver has no link, so
    // an error here counts as unbound.
    const fs::path driver = fs::read_symlink(iface.path() / "driver", link_ec);
    if (!link_ec) {
      seen.any_driver = true;
      seen.claimed = seen.claimed || driver.filename() == "usbfs";
    }
    // The prefix covers both layouts: "ttyUSB0" directly below the interface, and a "tty"
    // directory that holds "ttyACM0".
    std::error_code child_ec;
    for (const auto& child : fs::directory_iterator(iface.path(), child_ec))
      seen.has_tty = seen.has_tty || child.path().filename().string().starts_with("tty");
  }
  return seen;
}

}  // namespace

const KnownAdapter* find_known_adapter(std::uint16_t vid, std::uint16_t pid) {
  for (const auto& known : known_adapters)
    if (known.vid == vid && (known.pid == 0 || known.pid == pid)) return &known;
  return nullptr;
}

// `sysfs` is the root of the tree, so the result depends on nothing outside the directory passed
// in.
std::vector<PortlessAdapter> scan_portless_adapters_in(const fs::path& sysfs) {
  std::vector<std::pair<std::string, PortlessAdapter>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sysfs / "bus/usb/devices", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(':') != std::string::npos) continue;  // an interface, seen from its device
    const auto vid = usb_id(entry.path() / "idVendor");
    const auto pid = usb_id(entry.path() / "idProduct");
    const KnownAdapter* known = vid && pid ? find_known_adapter(*vid, *pid) : nullptr;
    if (known == nullptr) continue;
    const Interfaces interfaces = read_interfaces(entry.path(), name);
    if (interfaces.has_tty) continue;
    // Stays "unknown" when an ordinary driver is bound, or when none is but the module's directory
    // exists. The claimed test comes first because usbfs counts as a driver too and would
    // otherwise end up here.
    std::string cause = "unknown";
    if (interfaces.claimed) {
      cause = "claimed";
    } else if (!interfaces.any_driver && !fs::exists(sysfs / "module" / known->module, ec)) {
      cause = "no_driver";
    }
    // Both ids hold values here, since `known` is set only when both were read.
    found.emplace_back(name, PortlessAdapter{std::string(known->name), *vid, *pid, first_line(entry.path() / "product"),
                                             std::string(known->module), std::move(cause)});
  }
  // Directory order is unspecified, so sorting by name keeps the result stable between scans. The
  // order is textual: "1-10" comes before "1-2".
  std::ranges::sort(found, {}, &std::pair<std::string, PortlessAdapter>::first);
  std::vector<PortlessAdapter> adapters;
  for (auto& [name, adapter] : found) adapters.push_back(std::move(adapter));
  return adapters;
}

}  // namespace velmora
