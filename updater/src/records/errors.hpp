#pragma once
// Every failure the commands report, each written once: one table of codes with their sentence
// for the user and, where the remedy is always the same, their help; then one constructor per
// failure. A failure whose help depends on what went wrong takes that text as its argument, and
// a constructor whose help is optional falls back to the table's. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/records.hpp"

namespace velmora {

// The codes a failure record carries, as the table in errors.cpp spells them.
enum class ErrorCode {
  resource_resolve_failed,
  resource_missing,
  config_read_failed,
  config_parse_failed,
  serial_list_failed,
  port_missing,
  port_disconnected,
  port_not_serial,
  permission_denied,
  port_busy,
  port_invalid,
  bundle_missing,
  bundle_invalid,
  firmware_missing,
  bundle_missing_manifest,
  bundle_read_failed,
  bundle_mismatch,
  bundle_missing_file,
  bundle_extract_failed,
  address_invalid,
  tool_missing,
  flash_spawn_failed,
  flash_pipe_failed,
  flash_wait_failed,
  flash_task_failed,
  interrupted,
  connect_failed,
  boot_mode,
  unstable_connection,
  chip_mismatch,
  verify_failed,
  flash_failed,
  chip_unsupported,
  flash_too_small,
  boot_failed,
};

// The code as records spell it ("port_missing").
std::string_view code_text(ErrorCode code);
// Whether the record carries this code.
bool has_code(const FlashError& error, ErrorCode code);
// A failure that ends a flash before the user saw it reach the board: a stop, and an outside
// tool that could not be started or read. The others are shown as the flash's last event.
bool is_quiet(const FlashError& error);

}  // namespace velmora

namespace velmora::errors {

// Resources and the app configuration.
FlashError resource_resolve_failed(std::string why);
FlashError resource_missing(std::string_view name);
FlashError config_read_failed(int error_number);
FlashError config_parse_failed(std::string fault);

// Serial ports.
FlashError serial_list_failed(std::string why);
FlashError port_missing();  // no port given
// The port named is not there: unplugged, or renamed when the board reset.
FlashError port_disconnected(std::string_view port);
// A device that is no serial line (/dev/null, a console): the tool must not be started on it.
FlashError port_not_serial(std::string_view port);
// The port's device node refuses this user: the fix is membership of the group that owns it,
// when that group may read and write it; otherwise the administrator must grant access.
FlashError port_group_denied(std::string_view group);
FlashError port_access_denied(std::string_view port);
FlashError port_busy(std::string_view program, long pid);
// A port text that names no usable link ("rfc2217://host" without a port number).
FlashError port_invalid(std::string_view port, std::string_view why);

// The bundle as a file and its manifest.
FlashError bundle_missing();
FlashError bundle_not_zip(std::string path);
FlashError bundle_file_missing(std::string why);  // the bundle itself cannot be opened
FlashError bundle_invalid(std::string description);
FlashError bundle_missing_manifest(std::string why);
FlashError bundle_read_failed(std::string why);
FlashError manifest_invalid(std::string fault);
FlashError manifest_missing_product_id();
FlashError manifest_missing_chip();
FlashError bundle_lists_no_files();
FlashError bundle_mismatch(std::string_view expected, std::string_view got);

// Unpacking the images.
FlashError bundle_path_invalid(std::string path);
FlashError bundle_path_unsafe(std::string path);
FlashError bundle_missing_file(std::string help);
FlashError image_too_large(std::string_view path, std::uint64_t size, std::string flash_size);
FlashError work_folder_failed(std::string why);
FlashError bundle_extract_failed(std::string why);
FlashError address_invalid(std::string fault);
FlashError image_missing(std::string path);

// The flashing tool.
FlashError tool_missing(std::string advice);  // advice: how to install it on this system
FlashError flash_spawn_failed(int error_number);
FlashError flash_pipe_failed();
FlashError flash_wait_failed(int error_number);
FlashError flash_task_failed(std::string why);
FlashError interrupted();  // the user stopped the flash before it finished

// What the tool's own output says went wrong (see classify_failure).
FlashError permission_denied();
// Each with the table's help unless the caller knows better (the built-in engine does).
FlashError connect_failed(std::optional<std::string> help = std::nullopt);
FlashError boot_mode(std::optional<std::string> help = std::nullopt);
FlashError unstable_connection(std::optional<std::string> help = std::nullopt);
// The same failure over a network link, which is no USB cable.
FlashError connection_lost(std::string help);
// The board's chip is not the one the bundle was built for; the help names both when the tool did.
FlashError chip_mismatch(std::string help);
// A written image did not read back the same; `what` says which, before the table's help.
FlashError verify_failed(std::optional<std::string> what = std::nullopt);
FlashError flash_failed(std::optional<std::string> help = std::nullopt);

// What the built-in engine finds before it writes anything.
// The bundle's chip is one it does not flash; `supported` lists those it does.
FlashError chip_unsupported(std::string_view chip, std::string_view supported);
FlashError flash_too_small(std::string help);  // the help names the image and both sizes

// After the flash: the new firmware did not start. `sentence` is the judge's for the state, the
// help its remedy and the line that decided it.
FlashError boot_failed(std::string_view sentence, std::string help);

}  // namespace velmora::errors
