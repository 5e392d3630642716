// Finding a board's port again after it left the bus.

#include "boot/find_port.hpp"

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

// Checks how a port is picked from a fresh list after the board left the bus: the entry with its
// name and ids, else the one entry whose two ids match, else nothing. The helper builds USB
// entries with the second field left empty.
SerialDeviceInfo usb(std::string name, std::uint16_t vid, std::uint16_t pid) {
  return {std::move(name), std::nullopt, "usb", vid, pid};
}

TEST(FindPortAgain, SameNameThenTheOnlyPortWithTheSameIds) {
  const SerialDeviceInfo board = usb("/dev/ttyACM0", 0x303A, 0x1001);
  EXPECT_EQ(find_port_again(board, {usb("/dev/ttyUSB0", 0x10C4, 0xEA60), usb("/dev/ttyACM0", 0x303A, 0x1001)}),
            "/dev/ttyACM0");
  EXPECT_EQ(find_port_again(board, {usb("/dev/ttyUSB0", 0x10C4, 0xEA60), usb("/dev/ttyACM1", 0x303A, 0x1001)}),
            "/dev/ttyACM1")
      << "came back under another name";
  EXPECT_EQ(find_port_again(board, {usb("/dev/ttyACM1", 0x303A, 0x1001), usb("/dev/ttyACM2", 0x303A, 0x1001)}),
            std::nullopt)
      << "two boards of one kind: either could be another board";
  EXPECT_EQ(find_port_again(board, {usb("/dev/ttyUSB0", 0x10C4, 0xEA60)}), std::nullopt) << "not back yet";
  // The board has no ids and the listed port has both, so absent ids must not count as a match.
  EXPECT_EQ(find_port_again({"/dev/ttyS0", std::nullopt, "pci", std::nullopt, std::nullopt},
                            {usb("/dev/ttyACM1", 0x303A, 0x1001)}),
            std::nullopt)
      << "no ids to go by";
}

}  // namespace
}  // namespace velmora::testing
