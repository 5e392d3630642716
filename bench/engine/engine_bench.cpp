// The built-in engine's speed and memory, against the simulated board.
//
// Speed: a 4 MB image (half of it compresses, half does not) flashed at 921,600 baud over a
// pseudo-terminal whose far end takes bytes no faster than the line speed would carry them.
// The baseline is the link's own limit in the same run: every byte the board received, times
// 10 bits, divided by the speed it arrived at. Aim: at most 1.15.
//
// Memory: the peak resident memory while flashing a 16 MB image that does not compress (the
// worst case: the attempt to compress it grows to its size before it is given up), above the
// process's resident memory just before. Aim: at most 32 MB.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "flash/builtin/engine.hpp"
#include "sim_board/firmware.hpp"
#include "sim_board/sim_board.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace velmora;
using namespace velmora::testing;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

FlashPlan plan_for(const std::string& image, std::size_t size) {
  FlashPlan plan;
  plan.chip = "esp32s3";
  plan.baudRate = 921600;
  plan.flashSize = "keep";
  plan.eraseAll = false;
  plan.images.push_back({0x10000, image, "writing firmware", size});
  return plan;
}

std::expected<FlashDone, FlashError> flash_on(const std::string& port, const FlashPlan& plan, EventSink& sink,
                                              const std::atomic<bool>* stop) {
  BuiltinEngine engine(*parse_link_address(port));
  return engine.flash(plan, sink, stop);
}

int speed(const TempDir& dir) {
  sim::Bytes image = sim::noise(2 * 1024 * 1024, 1);
  const sim::Bytes text = sim::text_like(2 * 1024 * 1024, 2);
  image.insert(image.end(), text.begin(), text.end());
  write_file(dir / "4mb.bin", std::string(image.begin(), image.end()));
  sim::Config config;
  config.pace = true;
  config.flash_size = 8 * 1024 * 1024;
  auto board = sim::Board::on_pty(config);
  NullEventSink sink;
  const auto start = std::chrono::steady_clock::now();
  const auto done = flash_on(board->path(), plan_for((dir / "4mb.bin").string(), image.size()), sink, nullptr);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!done) {
    std::printf("speed: the flash failed: %s\n", done.error().message.c_str());
    return 1;
  }
  const sim::Counters c = board->counters();
  std::printf(
      "4 MB at 921600 baud: %.2f s; the link's own limit %.2f s (%llu bytes on the wire); ratio %.3f (aim <= 1.15)\n",
      elapsed, c.wire_seconds, static_cast<unsigned long long>(c.bytes_received), elapsed / c.wire_seconds);
  return 0;
}

int memory(const TempDir& dir) {
  const sim::Bytes image = sim::noise(16 * 1024 * 1024, 3);
  write_file(dir / "16mb.bin", std::string(image.begin(), image.end()));
  sim::Config config;
  config.flash_size = 32 * 1024 * 1024;
  auto board = sim::Board::on_pty(config);
  NullEventSink sink;
  // The high-water mark starts again from what the process holds now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long idle = status_kib("VmRSS");
  const auto done = flash_on(board->path(), plan_for((dir / "16mb.bin").string(), image.size()), sink, nullptr);
  const long peak = status_kib("VmHWM");
  if (!done) {
    std::printf("memory: the flash failed: %s\n", done.error().message.c_str());
    return 1;
  }
  std::printf("16 MB image: peak resident memory %.1f MiB above the %.1f MiB before the flash (aim <= 32 MiB)\n",
              static_cast<double>(peak - idle) / 1024.0, static_cast<double>(idle) / 1024.0);
  return 0;
}

}  // namespace

int main() {
  TempDir dir;
  return speed(dir) | memory(dir);
}
