/*
 * Picks the failure record for a failed tool run by searching a lowercased copy of its output for
 * fixed phrases, rule by rule, with a general record when none is found.
 */
#include "flash/classify.hpp"

#include <array>
#include <initializer_list>
#include <string>

#include "platform/text.hpp"
#include "records/errors.hpp"

namespace velmora {
namespace {

struct Rule {
  // Must be written in lower case, since they are searched for in lowered text.
  std::initializer_list<std::string_view> phrases;
  FlashError (*record)();
};

// Tested in this order; the first rule with a phrase in the output wins.
const std::array<Rule, 4> kRules = {{
    {{"permission denied", "access is denied"}, errors::permission_denied},
    {{"failed to connect", "timed out", "no serial data received"}, errors::connect_failed},
    {{"wrong boot mode"}, errors::boot_mode},
    {{"invalid head of packet", "checksum"}, errors::unstable_connection},
}};

}  // namespace

FlashError classify_failure(std::string_view transcript) {
  const std::string lowered = text::to_lower(transcript);
  // Output holding both "timed out" and "checksum" gives connect_failed, whose rule comes earlier.
  for (const Rule& rule : kRules)
    for (std::string_view phrase : rule.phrases)
      if (lowered.find(phrase) != std::string::npos) return rule.record();
  return errors::flash_failed();
}

}  // namespace velmora
