#pragma once
// The built-in flashing engine: the chip's serial loader spoken through the chip maker's
// library over our own links, with the resets, the checks before writing, the header patch,
// compression, the MD5 check and the events a flash shows.

#include <atomic>
#include <expected>

#include "bundle/flash_plan.hpp"
#include "flash/event_sink.hpp"
#include "records/records.hpp"

namespace velmora {

struct BuiltinOptions {
  // The stub makes writes faster and erases the chip in one command; without it the chip's own
  // loader does the work (tests take that road on purpose).
  bool use_stub = true;
};

// What can be refused before the port is opened: a chip the engine does not flash, flash
// settings the chip does not take, a port text that names no link. Pure.
std::expected<void, FlashError> check_builtin_plan(const FlashPlan& plan);

// Flashes the plan onto the board at plan.port. Events go to `sink` on the calling thread. Once
// `stop` is set, ends with "interrupted" between two blocks, leaving the board in its loader.
// On success the board has been reset into its new firmware where the link can reset it; the
// caller announces the end.
std::expected<void, FlashError> flash_builtin(const FlashPlan& plan, EventSink& sink, const std::atomic<bool>* stop,
                                              const BuiltinOptions& options = {});

}  // namespace velmora
