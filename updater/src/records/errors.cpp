#include "records/errors.hpp"

#include <utility>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace velmora::errors {
namespace {

FlashError make(std::string_view code, std::string_view message, std::optional<std::string> help) {
  return FlashError{std::string(code), std::string(message), std::move(help)};
}

}  // namespace

FlashError resource_resolve_failed(std::string why) {
  return make("resource_resolve_failed", "Unable to locate bundled resources.", std::move(why));
}
FlashError resource_missing(std::string_view name) {
  return make("resource_missing", "Required resource file is missing.", std::string(name));
}
FlashError config_read_failed(int error_number) {
  return make("config_read_failed", "Unable to read app configuration.", os_error_text(error_number));
}
FlashError config_parse_failed(std::string fault) {
  return make("config_parse_failed", "App configuration is invalid.", std::move(fault));
}

FlashError serial_list_failed(std::string why) {
  return make("serial_list_failed", "Unable to list serial devices.", std::move(why));
}
FlashError port_missing() {
  return make("port_missing", "No serial device selected.", "Select the connected Velmora device and try again.");
}
FlashError port_disconnected(std::string_view port) {
  return make("port_disconnected", "The serial device is not connected.",
              "Nothing is connected at " + std::string(port) + ". Reconnect the board, select its port and try again.");
}
FlashError port_not_serial(std::string_view port) {
  return make("port_not_serial", "The selected device is not a serial port.",
              std::string(port) + " is not a serial line. Select the board's serial port and try again.");
}

// Same record as the tool's own "permission denied", with the cause this system can name.
FlashError port_group_denied(std::string_view group) {
  const std::string g(group);
  return make("permission_denied", "Permission denied when accessing the serial device.",
              "Add your user to the " + g + " group (sudo usermod -aG " + g + " $USER), then log out and back in.");
}
FlashError port_access_denied(std::string_view port) {
  return make("permission_denied", "Permission denied when accessing the serial device.",
              "Your user may not read and write " + std::string(port) + ". Ask the administrator for access to it.");
}
FlashError port_busy(std::string_view program, long pid) {
  return make("port_busy", "The serial port is in use by another program.",
              "Close " + std::string(program) + " (pid " + std::to_string(pid) + ") and try again.");
}

FlashError port_invalid(std::string_view port, std::string_view why) {
  return make("port_invalid", "The serial port's address is not valid.",
              std::string(port) + ": " + std::string(why) + ".");
}

FlashError bundle_missing() {
  return make("bundle_missing", "Firmware bundle is required.", "Select a firmware .zip and try again.");
}
FlashError bundle_not_zip(std::string path) {
  return make("bundle_invalid", "Firmware bundle must be a .zip file.", std::move(path));
}
FlashError bundle_file_missing(std::string why) {
  return make("firmware_missing", "Firmware bundle is missing.", std::move(why));
}
FlashError bundle_invalid(std::string description) {
  return make("bundle_invalid", "Firmware bundle is invalid.", std::move(description));
}
FlashError bundle_missing_manifest(std::string why) {
  return make("bundle_missing_manifest", "Firmware bundle is missing manifest.json.", std::move(why));
}
FlashError bundle_read_failed(std::string why) {
  return make("bundle_read_failed", "Unable to read firmware manifest.", std::move(why));
}
FlashError manifest_invalid(std::string fault) {
  return make("bundle_invalid", "Firmware manifest is invalid.", std::move(fault));
}
FlashError manifest_missing_product_id() {
  return make("bundle_invalid", "Firmware manifest is missing productId.", std::nullopt);
}
FlashError manifest_missing_chip() {
  return make("bundle_invalid", "Firmware manifest is missing chip.", std::nullopt);
}
FlashError bundle_lists_no_files() {
  return make("bundle_invalid", "Firmware bundle does not list any files.", std::nullopt);
}
FlashError bundle_mismatch(std::string_view expected, std::string_view got) {
  return make("bundle_mismatch", "Firmware bundle does not match the selected product.",
              "Expected " + std::string(expected) + ", got " + std::string(got));
}

FlashError bundle_path_invalid(std::string path) {
  return make("bundle_invalid", "Firmware bundle contains an invalid file path.", std::move(path));
}
FlashError bundle_path_unsafe(std::string path) {
  return make("bundle_invalid", "Firmware bundle contains an unsafe file path.", std::move(path));
}
FlashError bundle_missing_file(std::string help) {
  return make("bundle_missing_file", "Firmware bundle is missing a file.", std::move(help));
}
FlashError work_folder_failed(std::string why) {
  return make("bundle_extract_failed", "Unable to prepare firmware folder.", std::move(why));
}
FlashError bundle_extract_failed(std::string why) {
  return make("bundle_extract_failed", "Unable to extract firmware bundle.", std::move(why));
}
FlashError address_invalid(std::string fault) {
  return make("address_invalid", "Firmware address is invalid.", std::move(fault));
}
FlashError image_missing(std::string path) {
  return make("firmware_missing", "Firmware image is missing.", std::move(path));
}

FlashError tool_missing() {
  return make("tool_missing", "Flashing tool is missing.", std::string(tool_install_advice()));
}
FlashError flash_spawn_failed(int error_number) {
  return make("flash_spawn_failed", "Unable to start flashing tool.", os_error_text(error_number));
}
FlashError flash_pipe_failed() {
  return make("flash_pipe_failed", "Unable to read flashing tool output.", std::nullopt);
}
FlashError flash_wait_failed(int error_number) {
  return make("flash_wait_failed", "Flashing tool exited unexpectedly.", os_error_text(error_number));
}
FlashError flash_task_failed(std::string why) {
  return make("flash_task_failed", "Flashing task failed to run.", std::move(why));
}
FlashError image_too_large(std::string_view path, std::uint64_t size, std::string flash_size) {
  return make("bundle_invalid", "Firmware image does not fit the flash.",
              std::string(path) + " (" + std::to_string(size) + " bytes) does not fit a flash of " + flash_size);
}
FlashError interrupted() {
  return make("interrupted", "Flash interrupted.", "The flash was stopped before it finished. Flash the board again.");
}

FlashError permission_denied() {
  return make("permission_denied", "Permission denied when accessing the serial device.",
              "Close other apps that might be using the port and try again.");
}
FlashError connect_failed() {
  return make("connect_failed", "We couldn't connect to the device.",
              "Try holding the BOOT button and reconnecting USB.");
}
FlashError boot_mode() {
  return make("boot_mode", "Device is in the wrong boot mode.", "Hold the BOOT button while connecting USB.");
}
FlashError unstable_connection() {
  return make("unstable_connection", "Unstable USB connection detected.", "Try another USB cable or port.");
}
FlashError chip_mismatch(std::string help) {
  return make("chip_mismatch", "This firmware is for a different chip.", std::move(help));
}
FlashError verify_failed() {
  return make("verify_failed", "The firmware did not verify after writing.",
              "Flash again; if it fails again, the board's flash may be faulty.");
}
FlashError flash_failed() { return make("flash_failed", "Flash failed.", "Check the log details and try again."); }

FlashError chip_unsupported(std::string_view chip, std::string_view supported) {
  return make("chip_unsupported", "The built-in flasher does not support this chip.",
              "The bundle is for \"" + std::string(chip) + "\", and the built-in flasher knows " +
                  std::string(supported) + ". Install esptool to flash it.");
}
FlashError flash_too_small(std::string help) {
  return make("flash_too_small", "The board's flash is too small for this firmware.", std::move(help));
}

}  // namespace velmora::errors
