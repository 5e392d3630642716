/*
 * Checks the mapping from raw tty records to serial port records on made-up input, then the
 * listing that returns such records for a whole machine. Small builders make the raw records, and
 * a table pairs each with the port expected or with nothing. The listing is compared with a
 * separate reading of sysfs, so that test depends on the ports of the machine it runs on. The last
 * test points an environment variable at JSON files instead, so its answer does not.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "commands/commands.hpp"
#include "serial/serial_ports.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/record_printers.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

TtyRecord tty(std::string sysname, std::string bus, bool has_parent = true) {
  TtyRecord r;
  // Built before the move below, which leaves `sysname` unspecified.
  r.devnode = "/dev/" + sysname;
  r.sysname = std::move(sysname);
  r.bus = std::move(bus);
  r.has_parent = has_parent;
  return r;
}

TtyRecord usb(std::string sysname, std::optional<std::string> vid, std::optional<std::string> pid,
              std::optional<std::string> product) {
  TtyRecord r = tty(std::move(sysname), "usb");
  r.vendor_id = std::move(vid);
  r.product_id = std::move(pid);
  r.product = std::move(product);
  return r;
}

// An empty bus with a parent device, so the UART type makes the difference: ttyS0 with type 4 is a
// port, ttyS1 with type 0 is not.
TtyRecord uart(std::string sysname, std::string type) {
  TtyRecord r = tty(std::move(sysname), "");
  r.uart_type = std::move(type);
  return r;
}

TEST(SerialMapping, EachKindOfPortBecomesOneRecord) {
  struct Case {
    TtyRecord record;
    std::optional<SerialDeviceInfo> port;
  };
  // Ids arrive as hexadecimal text in either case, so "12ab" and "12AB" both give 0x12ab. With an
  // id that is absent or does not parse, as "zz", the record falls back to "unknown" and loses its
  // product text too. rfcomm0 counts as Bluetooth with neither bus nor parent.
  const std::vector<Case> cases = {
      {usb("ttyUSB0", "12ab", "ea60", "USB to UART Bridge"),
       SerialDeviceInfo{"/dev/ttyUSB0", "USB to UART Bridge", "usb", 0x12ab, 0xea60}},
      {usb("ttyACM0", "12AB", "1001", std::nullopt),
       SerialDeviceInfo{"/dev/ttyACM0", std::nullopt, "usb", 0x12ab, 0x1001}},
      {usb("ttyACM1", "12ab", "1001", std::nullopt),
       SerialDeviceInfo{"/dev/ttyACM1", std::nullopt, "usb", 0x12ab, 0x1001}},
      {usb("ttyUSB1", "zz", "1001", "Adapter"), SerialDeviceInfo{"/dev/ttyUSB1", std::nullopt, "unknown", {}, {}}},
      {usb("ttyUSB2", std::nullopt, std::nullopt, "Adapter"),
       SerialDeviceInfo{"/dev/ttyUSB2", std::nullopt, "unknown", {}, {}}},
      {tty("ttyS4", "pci"), SerialDeviceInfo{"/dev/ttyS4", std::nullopt, "pci", {}, {}}},
      {tty("rfcomm0", "", false), SerialDeviceInfo{"/dev/rfcomm0", std::nullopt, "bluetooth", {}, {}}},
      {tty("ttyHS0", "bluetooth"), SerialDeviceInfo{"/dev/ttyHS0", std::nullopt, "bluetooth", {}, {}}},
      {tty("ttyAMA0", ""), SerialDeviceInfo{"/dev/ttyAMA0", std::nullopt, "unknown", {}, {}}},
      {uart("ttyS0", "4"), SerialDeviceInfo{"/dev/ttyS0", std::nullopt, "unknown", {}, {}}},
      // Not ports that are present: legacy slots without a UART, consoles, pseudo terminals.
      {uart("ttyS1", "0"), std::nullopt},
      {tty("tty0", "", false), std::nullopt},
      {tty("ptmx", "", false), std::nullopt},
      {[] {
         // Without a device node there is no path to open, so even a USB tty gives no port.
         auto r = tty("ttyX", "usb");
         r.devnode.clear();
         return r;
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_serial_device_info(c.record), c.port) << c.record.sysname;
}

// What sysfs itself says is a present port: a tty with a device behind it (or a Bluetooth RFCOMM
// link) and, for 8250-style ports, a UART type other than unknown.
std::set<std::string> ports_in_sysfs() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/sys/class/tty")) {
    const fs::path dir = entry.path();
    if (!fs::exists(dir / "device") && !dir.filename().string().starts_with("rfcomm")) continue;
    // The value in sysfs ends with a newline, hence "0\n"; a tty without a `type` file passes.
    if (fs::exists(dir / "type") && read_file(dir / "type") == "0\n") continue;
    names.insert("/dev/" + dir.filename().string());
  }
  return names;
}

TEST(SerialListing, EnumeratesThePortsOfThisMachine) {
  const ScopedEnv seam("VELMORA_TEST_SERIAL_PORTS", std::nullopt);
  const auto ports = list_serial_devices();
  ASSERT_TRUE(ports.has_value()) << ports.error().help.value_or("");
  std::set<std::string> names;
  for (const auto& port : *ports) {
    names.insert(port.name);
    EXPECT_TRUE(std::set<std::string>({"usb", "pci", "bluetooth", "unknown"}).contains(port.portType)) << port.name;
    EXPECT_EQ(port.vid.has_value(), port.portType == "usb") << port.name;
  }
  // The set drops repeated names, so a port listed twice makes the sizes differ.
  EXPECT_EQ(names.size(), ports->size());
  // The two readings come one after the other: a port plugged in or pulled out between them fails
  // this.
  EXPECT_EQ(names, ports_in_sysfs());
}

TEST(SerialListing, TheTestSeamAnswersFromAFile) {
  TempDir tmp;
  write_file(tmp / "ports.json",
             R"([{"name":"/dev/ttyUSB7","description":"Velmora S3","portType":"usb","vid":12346,"pid":4097},)"
             R"({"name":"/dev/ttyS9","description":null,"portType":"unknown","vid":null,"pid":null}])");
  const ScopedEnv seam("VELMORA_TEST_SERIAL_PORTS", (tmp / "ports.json").string());
  const auto ports = list_serial_devices();
  // An entry with only a name must fail the whole listing, not be skipped.
  write_file(tmp / "bad.json", R"([{"name":"/dev/ttyUSB7"}])");
  seam.set((tmp / "bad.json").string());
  const auto bad = list_serial_devices();

  EXPECT_EQ(ports.value(), (std::vector<SerialDeviceInfo>{{"/dev/ttyUSB7", "Velmora S3", "usb", 12346, 4097},
                                                          {"/dev/ttyS9", std::nullopt, "unknown", {}, {}}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "serial_list_failed");
  EXPECT_EQ(bad.error().message, "Unable to list serial devices.");
}

}  // namespace
}  // namespace velmora::testing
