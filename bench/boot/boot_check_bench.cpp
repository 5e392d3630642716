// What the boot check adds to a flash whose firmware starts.
//
// The whole flash run (bundle unpacked, built-in engine, simulated ESP32-S3 over RFC 2217 on
// loopback, pacing the host's bytes at the line speed) of a real firmware (bootloader, partition
// table, OTA data, app), alternately with the check off (the baseline) and on with a 5 s window,
// seven times each. A good start ends the wait once the app's start lines have come and the
// board has then been quiet for the quiet period: the check should add that and the time the
// board takes to print its start lines (about 30 lines at 115,200 baud), far less than its window.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "boot/boot_listen.hpp"
#include "flash/flash_run.hpp"
#include "sim_board/firmware.hpp"
#include "sim_board/firmware_bundle.hpp"
#include "sim_board/sim_board.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace velmora;
using namespace velmora::testing;

constexpr int kRounds = 7;
constexpr std::uint32_t kWindowSeconds = 5;

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// Seconds for one whole run, or a negative number when it failed.
double one_flash(const TempDir& dir, const std::filesystem::path& bundle, std::uint32_t window) {
  sim::Config config;
  config.pace = true;
  auto board = sim::Board::on_rfc2217(config);
  FlashRequest request{board->url(), "p", bundle.string(), false};
  request.flasher = "builtin";
  request.bootCheckSeconds = window;
  NullEventSink sink;
  const auto start = std::chrono::steady_clock::now();
  const auto done = detail::run_flash_with(roots_at(dir / "res"), sink, request, {});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!done) {
    std::printf("the flash failed: %s\n", done.error().message.c_str());
    return -1;
  }
  if (window > 0 && done->boot.state != "started") {
    std::printf("the board did not start: %s\n", done->boot.state.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main() {
  TempDir dir;
  FlashRunSurroundings surroundings(dir.path());
  const auto bundle = sim::bundle_of(dir.path(), "esp32s3", sim::ota_firmware("esp32s3", "1.5.0"));
  std::vector<double> without, with;
  for (int round = 0; round < kRounds; ++round) {
    const double off = one_flash(dir, bundle, 0);
    const double on = one_flash(dir, bundle, kWindowSeconds);
    if (off < 0 || on < 0) return 1;
    without.push_back(off);
    with.push_back(on);
  }
  const double base = median(without);
  const double checked = median(with);
  std::printf("flash without the boot check (baseline): median %.3f s over %d runs\n", base, kRounds);
  std::printf("flash with the boot check (window %u s): median %.3f s\n", kWindowSeconds, checked);
  std::printf(
      "added by the check: %.3f s (quiet period %lld ms); ratio to the baseline %.2f; share of its window %.2f "
      "(aim: well under 1)\n",
      checked - base, static_cast<long long>(kBootQuiet.count()), checked / base, (checked - base) / kWindowSeconds);
  return 0;
}
