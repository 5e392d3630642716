#include "boot/boot_listen.hpp"

#include <algorithm>
#include <array>

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest a single read or reopen may block: the stop flag is looked at between them.
constexpr milliseconds kStep{100};

milliseconds until(Clock::time_point then, Clock::time_point now) {
  return std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(then - now));
}

}  // namespace

BootListenResult listen_for_boot(Link& link, const BootListenOptions& options) {
  BootListenResult result;
  if (options.window <= milliseconds{0}) return result;
  const auto start = Clock::now();
  const auto deadline = start + options.window;
  BootJudge judge;
  Link* current = &link;
  auto last_byte = start;
  std::array<std::uint8_t, 1024> chunk{};
  for (;;) {
    // Looked at on every turn, whatever came on the last: a flood cannot hold the window open.
    const auto now = Clock::now();
    if (options.stop && options.stop->load()) {
      result.end = BootListenEnd::stopped;
      break;
    }
    if (judge.verdict().final) {
      result.end = BootListenEnd::decided;
      break;
    }
    if (now >= deadline) {
      judge.finish();
      result.end = BootListenEnd::window;
      break;
    }
    milliseconds wait = std::min(kStep, until(deadline, now));
    if (judge.start_seen()) {
      const auto quiet_ends = last_byte + options.quiet;
      if (now >= quiet_ends) {
        judge.finish();
        result.end = BootListenEnd::quiet;
        break;
      }
      wait = std::min(wait, until(quiet_ends, now));
    }
    const auto n = current->read(chunk.data(), chunk.size(), std::max(wait, milliseconds{1}));
    if (n && *n > 0) {
      judge.feed(std::span<const std::uint8_t>(chunk.data(), *n));
      last_byte = Clock::now();
      continue;
    }
    if (n) continue;
    result.link_error = n.error();
    if (!options.relink) {
      result.end = BootListenEnd::link_lost;
      break;
    }
    // The port may take a moment to come back; keep trying in short steps while the window lasts.
    if (auto again = options.relink(std::min(kStep, until(deadline, Clock::now())))) {
      current = *again;
      ++result.relinks;
    }
  }
  result.verdict = judge.verdict();
  result.lines = judge.lines();
  result.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return result;
}

}  // namespace velmora
