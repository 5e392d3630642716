#pragma once
// The built-in flashing engine: the chip's serial loader spoken through the chip maker's
// library over our own links, with the resets, the checks before writing, the header patch,
// compression, the MD5 check and the events a flash shows.

#include <atomic>
#include <expected>

#include "board/board_info.hpp"
#include "bundle/flash_plan.hpp"
#include "flash/builtin/chips.hpp"
#include "flash/builtin/image_header.hpp"
#include "flash/engine.hpp"
#include "flash/event_sink.hpp"
#include "records/records.hpp"
#include "serial/link.hpp"

namespace velmora {

struct BuiltinOptions {
  // The stub makes writes faster and erases the chip in one command; without it the chip's own
  // loader does the work (tests take that road on purpose).
  bool use_stub = true;
  // Images the board holds already are not written again, and of the others only the blocks
  // that changed (unless the plan erases the whole flash).
  bool skip_unchanged = true;
  // The size of the blocks compared, a multiple of 4 KiB; 0 takes the engine's own (benchmarks
  // measure others).
  std::uint32_t compare_block = 0;
};

// The board at `port`, flashed through the chip's own serial loader. prepare() refuses a chip
// the engine does not flash and flash settings the chip does not take. flash() ends with
// "interrupted" between two blocks once `stop` is set, leaving the board in its loader.
class BuiltinEngine final : public Engine {
 public:
  // `usb_jtag`: the port is the chip's own USB port (serial_ports' is_usb_serial_jtag), which
  // resets by a sequence of its own.
  explicit BuiltinEngine(LinkAddress port, BuiltinOptions options = {}, bool usb_jtag = false)
      : port_(std::move(port)), options_(options), usb_jtag_(usb_jtag) {}

  std::string name() const override { return "built-in"; }
  std::expected<void, FlashError> prepare(const FlashPlan& plan) override;
  std::expected<FlashDone, FlashError> flash(const FlashPlan& plan, EventSink& sink,
                                             const std::atomic<bool>* stop) override;
  // What the board holds, read through the same connect as a flash (any chip the engine knows),
  // then the board reset back into its firmware where the link can. A locked board gives
  // isProtected and nothing more. Ends with "interrupted" once `stop` is set.
  std::expected<BoardInfo, FlashError> read_board(EventSink& sink, const std::atomic<bool>* stop);

 private:
  LinkAddress port_;
  BuiltinOptions options_;
  bool usb_jtag_;
  const ChipInfo* chip_ = nullptr;  // set by prepare()
  HeaderSettings header_{};
};

}  // namespace velmora
