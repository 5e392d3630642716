#pragma once
// The page's commands, each named once: how its arguments are read, which body it runs, and
// whether it answers on the calling thread or from a flash task of its own. The dispatcher
// finds commands here; no other list of their names exists. Everything here is thread-safe:
// the table is constant, and the bodies keep no state between calls.

#include <atomic>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board_info.hpp"
#include "config/resources.hpp"
#include "flash/event_sink.hpp"
#include "flash/unfinished.hpp"
#include "records/records.hpp"

namespace velmora {

// The bodies the table binds to names. The app uses real_command_bodies(); tests put in their
// own to provoke failures the real ones cannot be made to show on demand.
struct CommandBodies {
  std::function<std::expected<std::vector<ProductSummary>, FlashError>(const ResourceRoots&)> list_products;
  std::function<std::expected<std::vector<SerialDeviceInfo>, FlashError>()> list_serial_devices;
  std::function<std::expected<FirmwareBundleInfo, FlashError>(std::string_view)> inspect_firmware_bundle;
  // Ends early once `stop` is set, as run_flash_until does.
  std::function<std::expected<FlashOutcome, FlashError>(const ResourceRoots&, EventSink&, const FlashRequest&,
                                                        const std::atomic<bool>& stop)>
      run_flash;
  std::function<std::expected<std::vector<PortlessAdapter>, FlashError>()> find_portless_adapters;
  // Ends early once `stop` is set, as run_flash does.
  std::function<std::expected<BoardInfo, FlashError>(EventSink&, const std::string& port,
                                                     const std::atomic<bool>& stop)>
      read_board;
  // The ports whose last flash began to write and never finished (flash/unfinished.hpp).
  std::function<std::vector<UnfinishedFlash>()> list_unfinished_flashes;
  // Tells the flashes under way to stop, as closing the window does; true when one was running.
  // The app binds it to its own flashes; without any, nothing runs to stop.
  std::function<bool()> cancel_flash;
};

// The functions of commands/commands.hpp.
CommandBodies real_command_bodies();

// The board a read_board call names.
struct BoardRequest {
  std::string port;
};

// A command's arguments once read: none, a bundle's path, a flash request or a board's port.
using CommandArgs = std::variant<std::monostate, std::string, FlashRequest, BoardRequest>;

// What a body runs with besides its arguments.
struct CommandScope {
  const CommandBodies& bodies;
  const ResourceRoots& roots;
  EventSink& events;              // only the flash tasks send events
  const std::atomic<bool>& stop;  // only the flash tasks end early once it is set
};

// A body's result as JSON, or its failure.
using CommandResult = std::expected<ordered_json, FlashError>;

// How a command runs: synchronous ones run and answer on the calling thread; a flash task
// (commands/flash_task.hpp) answers from a thread of its own, and the app counts it as a flash
// under way until it has answered.
enum class CommandRun { synchronous, flash_task };

struct Command {
  std::string_view name;
  CommandRun runs;
  // The arguments, or a rejection text that names the command and the first key at fault.
  std::expected<CommandArgs, std::string> (*read_args)(std::string_view name, const nlohmann::json& args);
  CommandResult (*run)(const CommandScope& scope, const CommandArgs& args);
};

// Every command the page may call.
std::span<const Command> command_table();

// The command of that name, matched exactly (letter case included), or null.
const Command* find_command(std::string_view name);

namespace detail {

// The flash arguments as the page sent them, or the rejection text naming the command and the key.
std::expected<FlashRequest, std::string> read_flash_request(std::string_view command, const nlohmann::json& args);

}  // namespace detail
}  // namespace velmora
