/*
 * Binds each command name to a run mode, a function that reads its JSON arguments and a function
 * that runs its body. A caller finds the row with find_command, gives the JSON to read_args and
 * passes the resulting CommandArgs to run of the same row. The two must agree on the variant's
 * alternative, because run fetches it with std::get, which throws on another one. Bodies are
 * reached through CommandScope, and their results leave as JSON or as the FlashError they
 * returned.
 */
#include "commands/command_table.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velmora {
namespace {

using json = nlohmann::json;

// Gives the JSON type with its article, ready for the sentence in wrong_type; integers and
// floating-point values share the default. A port of 5 sent to read_board yields: command
// read_board: key "port" must be a string, not a number.
std::string type_word(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + ": missing required key \"" + std::string(key) + "\"";
}

std::string wrong_type(std::string_view command, std::string_view key, std::string_view expected, const json& value) {
  return "command " + std::string(command) + ": key \"" + std::string(key) + "\" must be " + std::string(expected) +
         ", not " + type_word(value);
}

// Arguments that are not an object count as having no keys, so the caller reports a missing key. A
// key whose value is JSON null is found, and gives a pointer to that null. The pointer refers into
// args and must not outlive it.
const json* find_key(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Checks presence and type only: an empty string passes, while JSON null is rejected as a wrong
// type.
std::expected<std::string, std::string> required_string(const json& args, std::string_view command,
                                                        std::string_view key) {
  const json* value = find_key(args, key);
  if (!value) return std::unexpected(missing_key(command, key));
  if (!value->is_string()) return std::unexpected(wrong_type(command, key, "a string", *value));
  return value->get<std::string>();
}

// Ignores whatever arguments were sent instead of rejecting them.
std::expected<CommandArgs, std::string> no_arguments(std::string_view, const json&) { return CommandArgs{}; }

std::expected<CommandArgs, std::string> bundle_path(std::string_view name, const json& args) {
  auto path = required_string(args, name, "firmwarePath");
  if (!path) return std::unexpected(path.error());
  return CommandArgs{std::move(*path)};
}

std::expected<CommandArgs, std::string> flash_request(std::string_view name, const json& args) {
  auto request = detail::read_flash_request(name, args);
  if (!request) return std::unexpected(request.error());
  return CommandArgs{std::move(*request)};
}

std::expected<CommandArgs, std::string> board_request(std::string_view name, const json& args) {
  auto port = required_string(args, name, "port");
  if (!port) return std::unexpected(port.error());
  // The wrapper type keeps a port apart from a bundle's path, which travels in CommandArgs as a
  // plain string.
  return CommandArgs{BoardRequest{std::move(*port)}};
}

// Fits any result type that has a to_json overload taking just the value; a failure passes through
// unchanged.
template <typename T>
CommandResult as_json(const std::expected<T, FlashError>& result) {
  if (!result) return std::unexpected(result.error());
  return to_json(*result);
}

ordered_json unfinished_json(const std::vector<UnfinishedFlash>& flashes) {
  // Created as an array explicitly, because a default JSON value is null and an empty list must
  // come out as [].
  ordered_json list = ordered_json::array();
  for (const auto& flash : flashes) list.push_back({{"port", flash.port}, {"productId", flash.productId}});
  return list;
}

// The size must match the number of rows. A row too many does not compile, but a row too few
// leaves an entry with an empty name and null function pointers. The lambdas capture nothing,
// which lets them convert to the plain function pointers in Command.
constexpr std::array<Command, 8> commands = {{
    {"list_products", CommandRun::synchronous, no_arguments,
     [](const CommandScope& s, const CommandArgs&) { return as_json(s.bodies.list_products(s.roots)); }},
    {"list_serial_devices", CommandRun::synchronous, no_arguments,
     [](const CommandScope& s, const CommandArgs&) { return as_json(s.bodies.list_serial_devices()); }},
    {"find_portless_adapters", CommandRun::synchronous, no_arguments,
     [](const CommandScope& s, const CommandArgs&) { return as_json(s.bodies.find_portless_adapters()); }},
    {"inspect_firmware_bundle", CommandRun::synchronous, bundle_path,
     [](const CommandScope& s, const CommandArgs& a) {
       return as_json(s.bodies.inspect_firmware_bundle(std::get<std::string>(a)));
     }},
    {"flash_device", CommandRun::flash_task, flash_request,
     [](const CommandScope& s, const CommandArgs& a) {
       return as_json(s.bodies.run_flash(s.roots, s.events, std::get<FlashRequest>(a), s.stop));
     }},
    // Speaks to the board as a flash does, so it takes the flash's thread and its turn.
    {"read_board", CommandRun::flash_task, board_request,
     [](const CommandScope& s, const CommandArgs& a) {
       return as_json(s.bodies.read_board(s.events, std::get<BoardRequest>(a).port, s.stop));
     }},
    {"cancel_flash", CommandRun::synchronous, no_arguments,
     [](const CommandScope& s, const CommandArgs&) -> CommandResult {
       // Calling an empty std::function throws, so an unbound cancel_flash is tested first and
       // answers false.
       return ordered_json(s.bodies.cancel_flash && s.bodies.cancel_flash());
     }},
    {"list_unfinished_flashes", CommandRun::synchronous, no_arguments,
     [](const CommandScope& s, const CommandArgs&) -> CommandResult {
       // Without a bound body the answer is an empty list rather than a failure.
       if (!s.bodies.list_unfinished_flashes) return ordered_json::array();
       return unfinished_json(s.bodies.list_unfinished_flashes());
     }},
}};

}  // namespace

std::span<const Command> command_table() { return commands; }

// Compares the name with each row in turn. The pointer refers to the constant table, so it stays
// valid for the whole run of the program.
const Command* find_command(std::string_view name) {
  const auto it = std::ranges::find(commands, name, &Command::name);
  return it == commands.end() ? nullptr : &*it;
}

namespace detail {

// Checks port, productId, firmwarePath and factoryRestore in that order and stops at the first
// fault, so a request with several faults names only the earliest.
std::expected<FlashRequest, std::string> read_flash_request(std::string_view command, const json& args) {
  FlashRequest request;
  auto port = required_string(args, command, "port");
  if (!port) return std::unexpected(port.error());
  request.port = std::move(*port);
  auto product = required_string(args, command, "productId");
  if (!product) return std::unexpected(product.error());
  request.productId = std::move(*product);
  // The one optional key: when it is absent or null, request.firmwarePath keeps its initial value.
  // Any other type that is not a string is an error, and an empty string is kept as sent.
  if (const json* path = find_key(args, "firmwarePath"); path && !path->is_null()) {
    if (!path->is_string()) {
      return std::unexpected(wrong_type(command, "firmwarePath", "a string or null", *path));
    }
    request.firmwarePath = path->get<std::string>();
  }
  // Has no default: leaving the key out is an error, and null is rejected as not being a boolean.
  const json* restore = find_key(args, "factoryRestore");
  if (!restore) return std::unexpected(missing_key(command, "factoryRestore"));
  if (!restore->is_boolean()) {
    return std::unexpected(wrong_type(command, "factoryRestore", "a boolean", *restore));
  }
  request.factoryRestore = restore->get<bool>();
  return request;
}

}  // namespace detail
}  // namespace velmora
