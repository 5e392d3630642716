#include "flash/classify.hpp"

#include <array>
#include <initializer_list>
#include <string>

#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace velmora {
namespace {

struct Rule {
  std::initializer_list<std::string_view> phrases;
  std::string_view code;
  std::string_view message;
  std::string_view help;
};

// Tested in this order; the first rule with a phrase in the output wins.
const std::array<Rule, 4> kRules = {{
    {{"permission denied", "access is denied"},
     "permission_denied",
     "Permission denied when accessing the serial device.",
     "Close other apps that might be using the port and try again."},
    {{"failed to connect", "timed out", "no serial data received"},
     "connect_failed",
     "We couldn't connect to the device.",
     "Try holding the BOOT button and reconnecting USB."},
    {{"wrong boot mode"},
     "boot_mode",
     "Device is in the wrong boot mode.",
     "Hold the BOOT button while connecting USB."},
    {{"invalid head of packet", "checksum"},
     "unstable_connection",
     "Unstable USB connection detected.",
     "Try another USB cable or port."},
}};

FlashError record(std::string_view code, std::string_view message, std::string_view help) {
  return FlashError{std::string(code), std::string(message), std::string(help)};
}

}  // namespace

FlashError classify_failure(std::string_view transcript) {
  const std::string lowered = text::to_lower(transcript);
  for (const Rule& rule : kRules)
    for (std::string_view phrase : rule.phrases)
      if (lowered.find(phrase) != std::string::npos) return record(rule.code, rule.message, rule.help);
  return record("flash_failed", "Flash failed.", "Check the log details and try again.");
}

FlashError spawn_failed_error(int error_number) {
  return FlashError{"flash_spawn_failed", "Unable to start flashing tool.", os_error_text(error_number)};
}

FlashError pipe_failed_error() {
  return FlashError{"flash_pipe_failed", "Unable to read flashing tool output.", std::nullopt};
}

FlashError wait_failed_error(int error_number) {
  return FlashError{"flash_wait_failed", "Flashing tool exited unexpectedly.", os_error_text(error_number)};
}

}  // namespace velmora
