#pragma once
// The command dispatcher: the one handler of the page's application commands.
// It checks the arguments, runs the body and answers the call exactly once. No GUI here:
// the host hands it the call and a way to answer, and the tests drive it directly.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"
#include "config/resources.hpp"
#include "host/call.hpp"
#include "records/records.hpp"

namespace velmora {

// The dispatcher answers calls the way the host hands them over.
using host::AnswerFn;
using host::AppHandle;
using host::CallAnswer;

// The command bodies the dispatcher calls. The app uses real_command_bodies(); tests put in
// their own to provoke failures the real ones cannot be made to show on demand.
struct CommandBodies {
  std::function<std::expected<std::vector<ProductSummary>, FlashError>(const ResourceRoots&)> list_products;
  std::function<std::expected<std::vector<SerialDeviceInfo>, FlashError>()> list_serial_devices;
  std::function<std::expected<FirmwareBundleInfo, FlashError>(std::string_view)> inspect_firmware_bundle;
  std::function<std::expected<FlashOutcome, FlashError>(const ResourceRoots&, EventSink&, const FlashRequest&)>
      run_flash;
  std::function<std::expected<std::vector<PortlessAdapter>, FlashError>()> find_portless_adapters;
};

// The functions of commands/commands.hpp (defined in a translation unit of their own).
CommandBodies real_command_bodies();

inline constexpr std::string_view flash_event_name = "flash:event";

// Handles one call of the page. Returns false, without answering, when the name is none of
// the commands (matched exactly): the host then rejects the call with its own text.
// The synchronous commands run and answer on the calling thread; flash_device answers later
// from a thread of its own, which keeps `app` and a copy of `roots` alive while it runs.
bool dispatch_command(const CommandBodies& bodies, const ResourceRoots& roots, const std::shared_ptr<AppHandle>& app,
                      std::string_view name, const nlohmann::json& args, AnswerFn answer);

namespace detail {

// The flash arguments as the page sent them, or the host's rejection text naming the key.
std::expected<FlashRequest, std::string> read_flash_request(const nlohmann::json& args);

}  // namespace detail
}  // namespace velmora
