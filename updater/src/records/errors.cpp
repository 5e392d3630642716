/*
 * Builds the FlashError records that describe failures, from one table that gives each code its
 * spelling, usual sentence and usual help. The functions in velmora::errors pick a code and hand
 * it to one of two make() overloads: the shorter can set the help alone, the longer the sentence
 * too. A record keeps its code as text, so has_code() and is_quiet() compare that text with the
 * table's. Several functions share a code and differ only in sentence or help. The table is
 * constant, and nothing is kept between calls.
 */
#include "records/errors.hpp"

#include <array>
#include <utility>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace velmora {
namespace {

// One row per code: its spelling, its usual sentence, its usual help (empty: none, or always the
// caller's) and whether it ends a flash quietly (see is_quiet). A failure with its own sentence
// passes it to make().
struct ErrorKind {
  ErrorCode code;
  // Stored in the record and compared by has_code() and is_quiet(), so no two rows may share a
  // spelling.
  std::string_view text;
  std::string_view message;
  std::string_view help;
  // Rows that leave it out are not quiet.
  bool quiet = false;
};

// A new code needs its row at the same position as in the enum, and the array's size raised by
// one. With too few rows the rest are zero-filled, and their code 0 no longer matches their
// position, which table_in_order() catches.
constexpr std::array<ErrorKind, 35> kErrors = {{
    {ErrorCode::resource_resolve_failed, "resource_resolve_failed", "Unable to locate bundled resources.", ""},
    {ErrorCode::resource_missing, "resource_missing", "Required resource file is missing.", ""},
    {ErrorCode::config_read_failed, "config_read_failed", "Unable to read app configuration.", ""},
    {ErrorCode::config_parse_failed, "config_parse_failed", "App configuration is invalid.", ""},
    {ErrorCode::serial_list_failed, "serial_list_failed", "Unable to list serial devices.", ""},
    {ErrorCode::port_missing, "port_missing", "No serial device selected.",
     "Select the connected Velmora device and try again."},
    {ErrorCode::port_disconnected, "port_disconnected", "The serial device is not connected.", ""},
    {ErrorCode::port_not_serial, "port_not_serial", "The selected device is not a serial port.", ""},
    {ErrorCode::permission_denied, "permission_denied", "Permission denied when accessing the serial device.",
     "Close other apps that might be using the port and try again."},
    {ErrorCode::port_busy, "port_busy", "The serial port is in use by another program.", ""},
    {ErrorCode::port_invalid, "port_invalid", "The serial port's address is not valid.", ""},
    {ErrorCode::bundle_missing, "bundle_missing", "Firmware bundle is required.",
     "Select a firmware .zip and try again."},
    {ErrorCode::bundle_invalid, "bundle_invalid", "Firmware bundle is invalid.", ""},
    {ErrorCode::firmware_missing, "firmware_missing", "Firmware image is missing.", ""},
    {ErrorCode::bundle_missing_manifest, "bundle_missing_manifest", "Firmware bundle is missing manifest.json.", ""},
    {ErrorCode::bundle_read_failed, "bundle_read_failed", "Unable to read firmware manifest.", ""},
    {ErrorCode::bundle_mismatch, "bundle_mismatch", "Firmware bundle does not match the selected product.", ""},
    {ErrorCode::bundle_missing_file, "bundle_missing_file", "Firmware bundle is missing a file.", ""},
    {ErrorCode::bundle_extract_failed, "bundle_extract_failed", "Unable to extract firmware bundle.", ""},
    {ErrorCode::address_invalid, "address_invalid", "Firmware address is invalid.", ""},
    {ErrorCode::tool_missing, "tool_missing", "Flashing tool is missing.", ""},
    {ErrorCode::flash_spawn_failed, "flash_spawn_failed", "Unable to start flashing tool.", "", true},
    {ErrorCode::flash_pipe_failed, "flash_pipe_failed", "Unable to read flashing tool output.", "", true},
    {ErrorCode::flash_wait_failed, "flash_wait_failed", "Flashing tool exited unexpectedly.", "", true},
    {ErrorCode::flash_task_failed, "flash_task_failed", "Flashing task failed to run.", ""},
    {ErrorCode::interrupted, "interrupted", "Flash interrupted.",
     "The flash was stopped before it finished. Flash the board again.", true},
    {ErrorCode::connect_failed, "connect_failed", "We couldn't connect to the device.",
     "Try holding the BOOT button and reconnecting USB."},
    {ErrorCode::boot_mode, "boot_mode", "Device is in the wrong boot mode.",
     "Hold the BOOT button while connecting USB."},
    {ErrorCode::unstable_connection, "unstable_connection", "Unstable USB connection detected.",
     "Try another USB cable or port."},
    {ErrorCode::chip_mismatch, "chip_mismatch", "This firmware is for a different chip.", ""},
    {ErrorCode::verify_failed, "verify_failed", "The firmware did not verify after writing.",
     "Flash again; if it fails again, the board's flash may be faulty."},
    {ErrorCode::flash_failed, "flash_failed", "Flash failed.", "Check the log details and try again."},
    {ErrorCode::chip_unsupported, "chip_unsupported", "The built-in flasher does not support this chip.", ""},
    {ErrorCode::flash_too_small, "flash_too_small", "The board's flash is too small for this firmware.", ""},
    {ErrorCode::boot_failed, "boot_failed", "The new firmware did not start.", ""},
}};

// The table is in enum order, so a code is its own row number.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < kErrors.size(); ++i)
    if (static_cast<std::size_t>(kErrors[i].code) != i) return false;
  // The loop cannot see a code that has no row, so this ties the table's size to the last code:
  // boot_failed sits in row 34, and 34 + 1 is 35. A code added behind boot_failed has to take its
  // place here.
  return static_cast<std::size_t>(ErrorCode::boot_failed) + 1 == kErrors.size();
}
static_assert(table_in_order(), "kErrors must list every ErrorCode once, in enum order");

// Indexes without a search or a range check: the assertion above vouches for the enum's own
// values, but a number cast to ErrorCode could fall outside the table.
const ErrorKind& kind(ErrorCode code) { return kErrors[static_cast<std::size_t>(code)]; }

// The record with the table's sentence, and `help`, or else the table's help where it has one.
FlashError make(ErrorCode code, std::optional<std::string> help = std::nullopt) {
  const ErrorKind& k = kind(code);
  // Only a missing help falls back to the table. An empty string counts as given and is kept, and
  // where the table's help is empty too the record has none.
  if (!help && !k.help.empty()) help = std::string(k.help);
  return FlashError{std::string(k.text), std::string(k.message), std::move(help)};
}

// The same with a sentence of its own, for a code that words several failures.
FlashError make(ErrorCode code, std::string_view message, std::optional<std::string> help) {
  // The help goes through the shorter overload, so nullopt still brings in the table's help; then
  // the table's sentence is replaced.
  FlashError error = make(code, std::move(help));
  error.message = std::string(message);
  return error;
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view code_text(ErrorCode code) { return kind(code).text; }

// Codes shared by several failures cannot be told apart here: port_group_denied() and
// port_access_denied() both match permission_denied.
bool has_code(const FlashError& error, ErrorCode code) { return error.code == kind(code).text; }

// A code text that is in no row counts as not quiet. Four rows are quiet: the spawn, pipe and wait
// failures of the flashing tool, and an interrupted flash.
bool is_quiet(const FlashError& error) {
  for (const ErrorKind& k : kErrors)
    if (k.quiet && error.code == k.text) return true;
  return false;
}

}  // namespace velmora

namespace velmora::errors {

// With two arguments make() takes the string as the help, so `why` appears there and the message
// stays the table's sentence. The other one-line functions that pass a single string work the same
// way.
FlashError resource_resolve_failed(std::string why) { return make(ErrorCode::resource_resolve_failed, std::move(why)); }
FlashError resource_missing(std::string_view name) { return make(ErrorCode::resource_missing, std::string(name)); }
// Takes the number and not the current errno, so the caller has to save it where the call failed,
// before anything else can change it.
FlashError config_read_failed(int error_number) {
  return make(ErrorCode::config_read_failed, os_error_text(error_number));
}
FlashError config_parse_failed(std::string fault) { return make(ErrorCode::config_parse_failed, std::move(fault)); }

FlashError serial_list_failed(std::string why) { return make(ErrorCode::serial_list_failed, std::move(why)); }
// Passes no help, so the table's advice to select the device is used.
FlashError port_missing() { return make(ErrorCode::port_missing); }
FlashError port_disconnected(std::string_view port) {
  return make(ErrorCode::port_disconnected,
              "Nothing is connected at " + std::string(port) + ". Reconnect the board, select its port and try again.");
}
FlashError port_not_serial(std::string_view port) {
  return make(ErrorCode::port_not_serial,
              std::string(port) + " is not a serial line. Select the board's serial port and try again.");
}

// Same record as the tool's own "permission denied", with the cause this system can name.
FlashError port_group_denied(std::string_view group) {
  // Copied once because the advice names the group twice, in the sentence and in the command.
  const std::string g(group);
  return make(ErrorCode::permission_denied,
              "Add your user to the " + g + " group (sudo usermod -aG " + g + " $USER), then log out and back in.");
}
// The help given here displaces the table's advice to close other apps, which would not cure a
// lack of rights.
FlashError port_access_denied(std::string_view port) {
  return make(ErrorCode::permission_denied,
              "Your user may not read and write " + std::string(port) + ". Ask the administrator for access to it.");
}
FlashError port_busy(std::string_view program, long pid) {
  return make(ErrorCode::port_busy,
              "Close " + std::string(program) + " (pid " + std::to_string(pid) + ") and try again.");
}
// `why` comes without a full stop, since one is added: "COM0" and "no such port" give "COM0: no
// such port."
FlashError port_invalid(std::string_view port, std::string_view why) {
  return make(ErrorCode::port_invalid, std::string(port) + ": " + std::string(why) + ".");
}

FlashError bundle_missing() { return make(ErrorCode::bundle_missing); }
// The longer overload: a sentence of its own under the general bundle_invalid code, with the path
// alone as the help.
FlashError bundle_not_zip(std::string path) {
  return make(ErrorCode::bundle_invalid, "Firmware bundle must be a .zip file.", std::move(path));
}
// Shares firmware_missing with image_missing(); the sentence tells a missing bundle from a missing
// image.
FlashError bundle_file_missing(std::string why) {
  return make(ErrorCode::firmware_missing, "Firmware bundle is missing.", std::move(why));
}
FlashError bundle_invalid(std::string description) { return make(ErrorCode::bundle_invalid, std::move(description)); }
FlashError bundle_missing_manifest(std::string why) { return make(ErrorCode::bundle_missing_manifest, std::move(why)); }
FlashError bundle_read_failed(std::string why) { return make(ErrorCode::bundle_read_failed, std::move(why)); }
FlashError manifest_invalid(std::string fault) {
  return make(ErrorCode::bundle_invalid, "Firmware manifest is invalid.", std::move(fault));
}
// The nullopt is needed. Without it the shorter overload would be chosen and the sentence would
// land in the help, under the table's general message. As bundle_invalid has no usual help, the
// record ends up with none.
FlashError manifest_missing_product_id() {
  return make(ErrorCode::bundle_invalid, "Firmware manifest is missing productId.", std::nullopt);
}
FlashError manifest_missing_chip() {
  return make(ErrorCode::bundle_invalid, "Firmware manifest is missing chip.", std::nullopt);
}
FlashError bundle_lists_no_files() {
  return make(ErrorCode::bundle_invalid, "Firmware bundle does not list any files.", std::nullopt);
}
// The expected product is named twice: "a" and "b" give "Expected a, got b. Choose the bundle made
// for a."
FlashError bundle_mismatch(std::string_view expected, std::string_view got) {
  return make(ErrorCode::bundle_mismatch, "Expected " + std::string(expected) + ", got " + std::string(got) +
                                              ". Choose the bundle made for " + std::string(expected) + ".");
}

FlashError bundle_path_invalid(std::string path) {
  return make(ErrorCode::bundle_invalid, "Firmware bundle contains an invalid file path.", std::move(path));
}
FlashError bundle_path_unsafe(std::string path) {
  return make(ErrorCode::bundle_invalid, "Firmware bundle contains an unsafe file path.", std::move(path));
}
FlashError bundle_missing_file(std::string help) { return make(ErrorCode::bundle_missing_file, std::move(help)); }
// Carries the code of a failed extraction, so callers that test the code treat both alike.
FlashError work_folder_failed(std::string why) {
  return make(ErrorCode::bundle_extract_failed, "Unable to prepare firmware folder.", std::move(why));
}
FlashError bundle_extract_failed(std::string why) { return make(ErrorCode::bundle_extract_failed, std::move(why)); }
FlashError address_invalid(std::string fault) { return make(ErrorCode::address_invalid, std::move(fault)); }
FlashError image_missing(std::string path) { return make(ErrorCode::firmware_missing, std::move(path)); }
// `flash_size` is already worded by the caller and goes in as it stands: "app.bin", 5242880 and
// "4MB" give "app.bin (5242880 bytes) does not fit a flash of 4MB".
FlashError image_too_large(std::string_view path, std::uint64_t size, std::string flash_size) {
  return make(ErrorCode::bundle_invalid, "Firmware image does not fit the flash.",
              std::string(path) + " (" + std::to_string(size) + " bytes) does not fit a flash of " + flash_size);
}

FlashError tool_missing(std::string advice) { return make(ErrorCode::tool_missing, std::move(advice)); }
// A quiet code, like flash_pipe_failed() and flash_wait_failed() below.
FlashError flash_spawn_failed(int error_number) {
  return make(ErrorCode::flash_spawn_failed, os_error_text(error_number));
}
FlashError flash_pipe_failed() { return make(ErrorCode::flash_pipe_failed); }
FlashError flash_wait_failed(int error_number) {
  return make(ErrorCode::flash_wait_failed, os_error_text(error_number));
}
FlashError flash_task_failed(std::string why) { return make(ErrorCode::flash_task_failed, std::move(why)); }
FlashError interrupted() { return make(ErrorCode::interrupted); }

FlashError permission_denied() { return make(ErrorCode::permission_denied); }
// nullopt keeps the table's advice about the BOOT button, while a given help replaces it whole.
// boot_mode(), unstable_connection() and flash_failed() treat their help in the same way.
FlashError connect_failed(std::optional<std::string> help) { return make(ErrorCode::connect_failed, std::move(help)); }
FlashError boot_mode(std::optional<std::string> help) { return make(ErrorCode::boot_mode, std::move(help)); }
FlashError unstable_connection(std::optional<std::string> help) {
  return make(ErrorCode::unstable_connection, std::move(help));
}
// Uses the unstable_connection code with a sentence for network links. The help is required, so
// the table's advice to try another USB cable cannot appear here.
FlashError connection_lost(std::string help) {
  return make(ErrorCode::unstable_connection, "The network connection to the board was lost.", std::move(help));
}
FlashError chip_mismatch(std::string help) { return make(ErrorCode::chip_mismatch, std::move(help)); }
FlashError verify_failed(std::optional<std::string> what) {
  FlashError error = make(ErrorCode::verify_failed);
  // Puts the detail in front of the table's advice where the other functions replace it. `what`
  // comes without a full stop: "Block 3 differs" gives "Block 3 differs. Flash again; ...". The
  // value_or covers a table row without help.
  if (what) error.help = *what + ". " + error.help.value_or("");
  return error;
}
FlashError flash_failed(std::optional<std::string> help) { return make(ErrorCode::flash_failed, std::move(help)); }

// `supported` is placed in the middle of a sentence, so it has to be a plain list without a full
// stop.
FlashError chip_unsupported(std::string_view chip, std::string_view supported) {
  return make(ErrorCode::chip_unsupported, "The bundle is for \"" + std::string(chip) +
                                               "\", and the built-in flasher knows " + std::string(supported) +
                                               ". Install esptool to flash it.");
}
FlashError flash_too_small(std::string help) { return make(ErrorCode::flash_too_small, std::move(help)); }
// The caller's sentence always takes the place of the table's, so one code can word different ways
// of not starting.
FlashError boot_failed(std::string_view sentence, std::string help) {
  return make(ErrorCode::boot_failed, sentence, std::move(help));
}

}  // namespace velmora::errors
