/*
 * Supplies the command bodies by joining configuration, serial ports, the app's state folder and
 * the flash engine, and hands failures back as FlashError values. real_command_bodies gathers them
 * into the CommandBodies that the command table calls through. run_flash_until and read_board also
 * pass the caller's stop flag down, so that work under way can end early.
 */
#include "commands/commands.hpp"

#include "commands/command_table.hpp"

#include "config/app_config.hpp"
#include "flash/builtin/engine.hpp"
#include "flash/flash_run.hpp"
#include "flash/unfinished.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "records/errors.hpp"
#include "serial/port_check.hpp"
#include "serial/serial_ports.hpp"

namespace velmora {

std::expected<std::vector<ProductSummary>, FlashError> list_products(const ResourceRoots& roots) {
  auto config = load_app_config(roots);
  if (!config) return std::unexpected(config.error());
  std::vector<ProductSummary> products;
  products.reserve(config->products.size());
  for (const auto& product : config->products) products.push_back({product.id, product.displayName});
  return products;
}

std::expected<std::vector<SerialDeviceInfo>, FlashError> list_serial_devices() { return list_serial_ports(); }

std::expected<std::vector<PortlessAdapter>, FlashError> find_portless_adapters() { return scan_portless_adapters(); }

// Leaves the run's parts at their defaults, whereas run_flash_until sets the stop flag, the state
// folder and the sleep hold.
std::expected<FlashOutcome, FlashError> run_flash(const ResourceRoots& roots, EventSink& sink,
                                                  const FlashRequest& request) {
  return detail::run_flash_with(roots, sink, request, detail::FlashRunParts{});
}

std::vector<UnfinishedFlash> list_unfinished_flashes() {
  const auto folder = app_state_dir();
  // Having no state folder gives the same empty list as having nothing unfinished.
  return folder ? read_unfinished(*folder) : std::vector<UnfinishedFlash>{};
}

CommandBodies real_command_bodies() {
  // The values are matched by position, so their order must follow the fields of CommandBodies.
  // The final {} leaves cancel_flash empty for the app to bind; until then the command answers
  // false.
  return {list_products,          list_serial_devices, inspect_firmware_bundle, run_flash_until,
          find_portless_adapters, read_board,          list_unfinished_flashes, {}};
}

std::expected<FlashOutcome, FlashError> run_flash_until(const ResourceRoots& roots, EventSink& sink,
                                                        const FlashRequest& request, const std::atomic<bool>& stop) {
  detail::FlashRunParts parts;
  // Only the address is stored, so the flag must live until the run returns.
  parts.stop = &stop;
  parts.state_folder = app_state_dir();
  parts.hold_sleep = true;
  return detail::run_flash_with(roots, sink, request, parts);
}

std::expected<BoardInfo, FlashError> read_board(EventSink& sink, const std::string& port_text,
                                                const std::atomic<bool>& stop) {
  // Tested before parsing, so that blank text such as two spaces is reported as a missing port and
  // not as an invalid one.
  if (text::trim(port_text).empty()) return std::unexpected(errors::port_missing());
  const auto port = parse_link_address(port_text);
  if (!port) return std::unexpected(errors::port_invalid(port_text, port.error()));
  // Other kinds of link skip this check and go straight to the engine.
  if (port->kind == LinkKind::serial)
    if (auto problem = check_port_for_flash(port_text, &stop)) return std::unexpected(std::move(*problem));
  const auto listed = port->kind == LinkKind::serial ? find_serial_port(port->port) : std::nullopt;
  // The last argument is true only for a serial port that was found in the listing and is a USB
  // serial JTAG device. Testing listed first keeps an empty optional from being dereferenced.
  BuiltinEngine engine(*port, {}, listed && is_usb_serial_jtag(*listed));
  return engine.read_board(sink, &stop);
}

}  // namespace velmora
