#pragma once
// What the simulated chip prints after a reset into its firmware, decided from its own flash as
// the ROM and the second-stage bootloader decide: the ROM's banner and reset line, then
// "invalid header" again and again, or the bootloader's lines and partition table, then no
// bootable app, or the app's start lines with its descriptor's version. What the flash cannot
// show (a silent release build, a reset loop, a crash) comes from the board's Config. Pure.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_board/sim_board.hpp"

namespace velmora::sim {

enum class ResetReason { poweron, software, watchdog, brownout };

struct BootScript {
  // Printed one after another, each `pause` after the one before has gone out.
  struct Piece {
    std::string text;
    std::chrono::milliseconds pause{0};
  };
  std::vector<Piece> pieces;
  // The chip resets by itself after the last piece, with this reason, and prints it all again.
  std::optional<ResetReason> then_reset;
  // The last piece is printed again and again at this interval (the ROM finding no bootloader).
  std::optional<std::chrono::milliseconds> repeat_last;
};

BootScript firmware_boot(const Config& config, const std::vector<std::uint8_t>& flash, ResetReason reason);

}  // namespace velmora::sim
