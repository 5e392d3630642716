// The Windows serial listing against devices registered in SetupAPI's Ports class by the
// register_test_port helper (built beside this test). Registering needs administrator rights on
// Windows; under Wine it needs nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "serial/port_check.hpp"
#include "serial/serial_ports.hpp"
#include "support/record_printers.hpp"
#include "support/test_devices.hpp"

namespace velmora::testing {
namespace {

std::wstring helper_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"register_test_port.exe";
}

DWORD run_helper(const std::vector<std::wstring>& args) { return testing::run_device_helper(helper_path(), args); }

class WindowsSerialListing : public ::testing::Test {
 protected:
  void add(const std::wstring& port, const std::wstring& hardware_id, const std::wstring& friendly_name) {
    added_.push_back(port);
    ASSERT_EQ(run_helper({L"add", port, hardware_id, friendly_name}), 0u);
  }
  void TearDown() override {
    for (const auto& port : added_) EXPECT_EQ(run_helper({L"remove", port}), 0u);
  }
  static std::vector<SerialDeviceInfo> ports() {
    auto listed = list_serial_ports();
    EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().help.value_or(""));
    return listed ? *listed : std::vector<SerialDeviceInfo>{};
  }
  static std::vector<SerialDeviceInfo> named(const std::vector<SerialDeviceInfo>& all, const std::string& name) {
    std::vector<SerialDeviceInfo> found;
    std::copy_if(all.begin(), all.end(), std::back_inserter(found), [&](const auto& p) { return p.name == name; });
    return found;
  }

 private:
  std::vector<std::wstring> added_;
};

TEST_F(WindowsSerialListing, EachKindOfHardwareIdGivesItsRecord) {
  struct Case {
    std::wstring port, hardware_id, friendly_name;
    SerialDeviceInfo expected;
  };
  const std::vector<Case> cases = {
      {L"COM7",
       L"USB\\VID_303A&PID_1001&REV_0100",
       L"USB Serial Device (COM7)",
       {"COM7", "USB Serial Device (COM7)", "usb", 0x303A, 0x1001}},
      // A vendor's own bus driver, and no friendly name.
      {L"COM21", L"FTDIBUS\\VID_0403+PID_6001+A12345A\\0000", L"", {"COM21", std::nullopt, "usb", 0x0403, 0x6001}},
      // Lower-case hexadecimal digits, and an interface of a composite device.
      {L"COM22",
       L"USB\\VID_10c4&PID_ea60&MI_00",
       L"CP210x (COM22)",
       {"COM22", "CP210x (COM22)", "usb", 0x10C4, 0xEA60}},
      {L"COM23", L"PCI\\VEN_8086&DEV_9D3D", L"Intel AMT SOL (COM23)", {"COM23", std::nullopt, "pci", {}, {}}},
      {L"COM24",
       L"BTHENUM\\{00001101-0000-1000-8000-00805f9b34fb}_LOCALMFG&0000",
       L"Standard Serial over Bluetooth",
       {"COM24", std::nullopt, "bluetooth", {}, {}}},
      {L"COM25", L"ACPI\\PNP0501", L"Communications Port (COM25)", {"COM25", std::nullopt, "unknown", {}, {}}},
      // USB, but no ids to read: not a USB record.
      {L"COM26", L"USB\\CLASS_02", L"Modem (COM26)", {"COM26", std::nullopt, "unknown", {}, {}}},
      {L"COM27", L"USB\\VID_30&PID_1001", L"Short id (COM27)", {"COM27", std::nullopt, "unknown", {}, {}}},
  };
  for (const auto& c : cases) add(c.port, c.hardware_id, c.friendly_name);
  const auto all = ports();
  for (const auto& c : cases) {
    const auto found = named(all, c.expected.name);
    ASSERT_EQ(found.size(), 1u) << c.expected.name;
    EXPECT_EQ(found[0], c.expected) << c.expected.name;
  }
}

TEST_F(WindowsSerialListing, SameIdsTwiceAreTwoPortsAndRemovedOnesAndPrinterPortsAreNotListed) {
  add(L"COM31", L"USB\\VID_303A&PID_1001", L"Board A (COM31)");
  add(L"COM32", L"USB\\VID_303A&PID_1001", L"Board B (COM32)");
  add(L"LPT3", L"ACPI\\PNP0400", L"Printer Port (LPT3)");
  auto all = ports();
  EXPECT_EQ(named(all, "COM31").size(), 1u);
  EXPECT_EQ(named(all, "COM32").size(), 1u);
  EXPECT_TRUE(named(all, "LPT3").empty());

  ASSERT_EQ(run_helper({L"remove", L"COM31"}), 0u);
  all = ports();
  EXPECT_TRUE(named(all, "COM31").empty());
  EXPECT_EQ(named(all, "COM32").size(), 1u);
}

// USB devices registered without a port stand for adapters plugged in without a working driver:
// the known ones are found with the system's problem code, and one whose ids have a COM port is not.
TEST_F(WindowsSerialListing, KnownAdaptersWithoutAPortNameTheDriverToInstall) {
  struct Device {
    std::wstring instance, problem;
  };
  const std::vector<Device> devices = {
      {L"USB\\VID_10C4&PID_EA60\\VELMORA1", L"28"},  // no driver installed
      {L"USB\\VID_1A86&PID_7523\\VELMORA2", L"10"},  // the driver did not start
      {L"USB\\VID_0403&PID_6001\\VELMORA3", L""},    // no problem, and no COM port
      {L"USB\\VID_303A&PID_1001\\VELMORA4", L""},    // its COM port is listed below
      {L"USB\\VID_303A&PID_1001&MI_02\\VELMORA5", L""},  // a board's other function
      {L"USB\\VID_046D&PID_C52B\\VELMORA6", L"28"},  // no serial adapter at all
  };
  std::vector<std::unique_ptr<TestUsbDevice>> registered;
  for (const auto& d : devices) {
    registered.push_back(std::make_unique<TestUsbDevice>(helper_path(), d.instance, d.problem));
    ASSERT_EQ(registered.back()->added(), 0u);
  }
  add(L"COM33", L"USB\\VID_303A&PID_1001&MI_00", L"USB Serial Device (COM33)");
  auto found = scan_portless_adapters();
  for (auto& device : registered) EXPECT_EQ(device->remove(), 0u);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.vid < b.vid; });
  const std::string product = "CP2102N USB to UART Bridge Controller";  // as the helper describes them
  EXPECT_EQ(found, (std::vector<PortlessAdapter>{
                       {"FTDI USB-serial adapter", 0x0403, 0x6001, product, "VCP driver from FTDI", "no_port"},
                       {"CP210x USB-serial adapter", 0x10c4, 0xea60, product, "CP210x VCP driver from Silicon Labs",
                        "driver_missing"},
                       {"CH34x USB-serial adapter", 0x1a86, 0x7523, product, "CH341SER driver from WCH",
                        "driver_failed"},
                   }));
  EXPECT_TRUE(scan_portless_adapters().empty()) << "gone with the devices";
}

}  // namespace
}  // namespace velmora::testing
