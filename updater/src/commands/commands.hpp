#pragma once
// The bodies of the commands. Every failure is returned as a FlashError; nothing throws.

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board_info.hpp"
#include "commands/inspect.hpp"
#include "config/resources.hpp"
#include "flash/event_sink.hpp"
#include "flash/unfinished.hpp"
#include "records/records.hpp"

namespace velmora {

// Synchronous commands; each reads what it needs afresh.
std::expected<std::vector<ProductSummary>, FlashError> list_products(const ResourceRoots& roots);
std::expected<std::vector<SerialDeviceInfo>, FlashError> list_serial_devices();
// USB-serial adapters plugged in without a serial port; never fails.
std::expected<std::vector<PortlessAdapter>, FlashError> find_portless_adapters();
// inspect_firmware_bundle: commands/inspect.hpp.
// The ports left unfinished in the app's state folder; garbage markers are removed.
std::vector<UnfinishedFlash> list_unfinished_flashes();

// The flash run: blocks until the tool has ended. Events go to `sink` on the calling thread,
// all of them before this returns. The one exception to "nothing throws": std::system_error
// when a reader thread cannot be created, an abnormal end the caller reports as a task failure.
std::expected<FlashOutcome, FlashError> run_flash(const ResourceRoots& roots, EventSink& sink,
                                                  const FlashRequest& request);
// The same run, ended early once `stop` is set: preparation ends between chunks, no tool is
// started, and a run whose tool did not succeed reports "interrupted".
std::expected<FlashOutcome, FlashError> run_flash_until(const ResourceRoots& roots, EventSink& sink,
                                                        const FlashRequest& request, const std::atomic<bool>& stop);

// What the board at `port` holds, read by the built-in engine (whatever engine flashes), which
// then resets it back into its firmware. The port is checked as a flash checks it; events go to
// `sink` on the calling thread; ends with "interrupted" once `stop` is set.
std::expected<BoardInfo, FlashError> read_board(EventSink& sink, const std::string& port,
                                                const std::atomic<bool>& stop);

}  // namespace velmora
