#pragma once
// The bodies of the four commands. Every failure is returned as a FlashError; nothing throws.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/inspect.hpp"
#include "config/resources.hpp"
#include "flash/event_sink.hpp"
#include "records/records.hpp"

namespace velmora {

// Synchronous commands; each reads what it needs afresh.
std::expected<std::vector<ProductSummary>, FlashError> list_products(const ResourceRoots& roots);
std::expected<std::vector<SerialDeviceInfo>, FlashError> list_serial_devices();
// inspect_firmware_bundle lives with the bundle code (bundle/inspect.hpp).

// The flash run: blocks until the tool has ended. Events go to `sink` on the calling thread,
// all of them before this returns. The one exception to "nothing throws": std::system_error
// when a reader thread cannot be created, an abnormal end the caller reports as a task failure.
std::expected<FlashOutcome, FlashError> run_flash(const ResourceRoots& roots, EventSink& sink,
                                                  const FlashRequest& request);

}  // namespace velmora
