// What a flash costs when the board holds part of the firmware already, and what it costs to
// get going, on the simulated board paced at the line's own speed (921,600 baud over a
// pseudo-terminal; the board's MD5 reads its flash at 20 MB/s). Each figure is a ratio to a
// baseline measured in the same run:
//   (a) the first flash of a 227 KB bundle (bootloader, partition table, OTA data, app) against
//       the link's limit: every byte the board received, at 921,600 baud. Aim: at most 1.2.
//   (b) the same bundle flashed again against the first flash of a 1 MB app. Aim: at most 0.15.
//   (c) that 1 MB app with one 64 KB region changed, flashed again, against its first flash,
//       for several compare block sizes. Aim: at most 0.3.
// VELMORA_BENCH_TRACE=1 prints the first flash's log lines with their times.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "flash/builtin/engine.hpp"
#include "sim_board/firmware.hpp"
#include "sim_board/sim_board.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace velmora;
using namespace velmora::testing;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBaud = 921600;

class TraceSink final : public EventSink {
 public:
  explicit TraceSink(bool on) : on_(on) {}
  void emit(const FlashEvent& event) override {
    if (on_)
      std::printf("  %7.3f s  %s\n", std::chrono::duration<double>(Clock::now() - start_).count(),
                  event.message.c_str());
  }

 private:
  bool on_;
  Clock::time_point start_ = Clock::now();
};

struct Run {
  double seconds = 0;
  sim::Counters counters;
  bool ok = false;
};

FlashPlan plan_of(const TempDir& dir, const std::vector<sim::FlashImage>& images, const std::string& tag) {
  FlashPlan plan;
  plan.chip = "esp32s3";
  plan.baudRate = kBaud;
  plan.flashSize = "keep";
  plan.eraseAll = false;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto path = dir / (tag + "-" + std::to_string(i) + ".bin");
    write_file(path, std::string(images[i].bytes.begin(), images[i].bytes.end()));
    plan.images.push_back({images[i].address, path.string(), "writing firmware", images[i].bytes.size()});
  }
  return plan;
}

Run flash(sim::Board& board, const FlashPlan& plan, BuiltinOptions options = {}, bool trace = false) {
  const sim::Counters before = board.counters();
  TraceSink sink(trace);
  BuiltinEngine engine(*parse_link_address(board.path()), options);
  const auto start = Clock::now();
  const auto done = engine.flash(plan, sink, nullptr);
  Run run{std::chrono::duration<double>(Clock::now() - start).count(), board.counters(), done.has_value()};
  run.counters.bytes_received -= before.bytes_received;
  run.counters.bytes_written -= before.bytes_written;
  if (!done) std::printf("the flash failed: %s\n", done.error().message.c_str());
  return run;
}

// A board waiting in its loader at 115,200 baud, holding `flash` (a board reset into its loader
// after an earlier flash: the pseudo-terminal cannot reset it).
std::unique_ptr<sim::Board> paced_board(const sim::Bytes& flash = {}) {
  sim::Config config;
  config.pace = true;
  auto board = sim::Board::on_pty(config);
  if (!flash.empty()) board->write_flash(0, flash);
  return board;
}

// The 1 MB app: the bundle's bootloader-less case, one image in its slot.
std::vector<sim::FlashImage> big_app(std::size_t changed_at = 0, std::size_t changed = 0) {
  sim::Bytes app = sim::firmware_image("esp32s3", sim::app_descriptor("1.0.0", "big"), 0);
  const sim::Bytes code = sim::code_like(1024 * 1024 - app.size(), 21);
  app.insert(app.end(), code.begin(), code.end());
  const sim::Bytes other = sim::code_like(changed, 99);
  std::copy(other.begin(), other.end(), app.begin() + static_cast<std::ptrdiff_t>(changed_at));
  return {{0x10000, app}};
}

std::vector<sim::FlashImage> bundle_227k() {
  auto images = sim::ota_firmware("esp32s3", "1.0.0");
  sim::Bytes app = sim::firmware_image("esp32s3", sim::app_descriptor("1.0.0", "hello_world"), 0);
  const sim::Bytes code = sim::code_like(200 * 1024 - app.size(), 7);
  app.insert(app.end(), code.begin(), code.end());
  images.back().bytes = app;
  return images;
}

}  // namespace

int main() {
  TempDir dir;
  const bool trace = std::getenv("VELMORA_BENCH_TRACE") != nullptr;
  int failed = 0;

  // (a) and (b): the bundle on a fresh board, then again.
  const auto bundle = bundle_227k();
  std::size_t total = 0;
  for (const auto& image : bundle) total += image.bytes.size();
  const FlashPlan bundle_plan = plan_of(dir, bundle, "bundle");
  auto board = paced_board();
  const Run first = flash(*board, bundle_plan, {}, trace);
  const double limit = static_cast<double>(first.counters.bytes_received) * 10.0 / kBaud;
  auto board_again = paced_board(board->flash());
  const Run again = flash(*board_again, bundle_plan, {}, trace);

  // The 1 MB app, first on a fresh board, then with a 64 KB region changed, for each block size.
  const FlashPlan app_plan = plan_of(dir, big_app(), "app");
  auto app_board = paced_board();
  const Run app_first = flash(*app_board, app_plan);
  failed |= !first.ok || !again.ok || !app_first.ok;

  std::printf(
      "(a) first flash of a %zu-byte bundle: %.2f s; the link's limit %.2f s (%llu bytes at %u baud); "
      "ratio %.2f (aim <= 1.2)\n",
      total, first.seconds, limit, static_cast<unsigned long long>(first.counters.bytes_received), kBaud,
      first.seconds / limit);
  std::printf(
      "(b) the same bundle again: %.2f s, %llu bytes written; the first flash of a 1 MB app %.2f s; ratio "
      "%.3f (aim <= 0.15)\n",
      again.seconds, static_cast<unsigned long long>(again.counters.bytes_written), app_first.seconds,
      again.seconds / app_first.seconds);
  for (const std::uint32_t block : {4096u, 16384u, 65536u}) {
    const FlashPlan changed_plan = plan_of(dir, big_app(0x53000, 64 * 1024), "changed");
    BuiltinOptions options;
    options.compare_block = block;
    auto changed_board = paced_board(app_board->flash());
    const Run changed = flash(*changed_board, changed_plan, options);
    const Run& base = app_first;
    failed |= !changed.ok;
    std::printf(
        "(c) 1 MB app, 64 KB changed, %2u KiB blocks: %.2f s, %llu bytes written; its first flash %.2f s; "
        "ratio %.3f (aim <= 0.3)\n",
        block / 1024, changed.seconds, static_cast<unsigned long long>(changed.counters.bytes_written), base.seconds,
        changed.seconds / base.seconds);
  }
  return failed;
}
