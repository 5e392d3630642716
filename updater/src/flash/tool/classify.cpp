#include "flash/tool/classify.hpp"

#include <re2/re2.h>

#include <array>
#include <initializer_list>
#include <string>

#include "platform/text.hpp"
#include "records/errors.hpp"

namespace velmora {
namespace {

// "This chip is ESP32, not ESP32-S3. Wrong chip argument?" (esptool 5), "This chip is ESP32 not
// ESP32-S3. Wrong --chip argument?" (esptool 4): the board's chip, then the one asked for. Built
// once; RE2 may be searched from several threads.
const RE2& chips_named() {
  static const RE2 pattern(R"((?i)this chip is ([a-z0-9_-]+),? not ([a-z0-9_-]+))");
  return pattern;
}

bool names_two_chips(std::string_view lowered) {
  return RE2::PartialMatch(re2::StringPiece(lowered.data(), lowered.size()), chips_named());
}

FlashError chip_mismatch_from(std::string_view transcript) {
  std::string board;
  std::string bundle;
  if (!RE2::PartialMatch(re2::StringPiece(transcript.data(), transcript.size()), chips_named(), &board, &bundle))
    return errors::chip_mismatch("Use the firmware bundle made for this board's chip.");
  const bool vowel = std::string_view("AEIOUaeiou").find(board.front()) != std::string_view::npos;
  return errors::chip_mismatch("The bundle is for " + bundle + "; the board is " + (vowel ? "an " : "a ") + board +
                               ".");
}

struct Rule {
  std::initializer_list<std::string_view> phrases;
  FlashError (*record)(std::string_view transcript);
  bool (*also_applies)(std::string_view lowered) = nullptr;  // for what a plain phrase cannot say
};

// Tested in this order; the first rule with a phrase in the output wins. The first four rows
// come first so that the rows added later never take a case they decide. esptool 5 words a
// broken link differently from esptool 4, so rule 4 holds both.
const std::array<Rule, 6> kRules = {{
    {{"permission denied", "access is denied"}, [](std::string_view) { return errors::permission_denied(); }},
    {{"failed to connect", "timed out", "no serial data received"},
     [](std::string_view) { return errors::connect_failed(); }},
    {{"wrong boot mode"}, [](std::string_view) { return errors::boot_mode(); }},
    {{"invalid head of packet", "checksum", "no more data to read", "packet content transfer stopped",
      "serial data stream stopped", "a serial exception error occurred", "lost connection"},
     [](std::string_view) { return errors::unstable_connection(); }},
    {{"wrong --chip argument", "wrong chip argument"}, chip_mismatch_from, names_two_chips},
    {{"md5 of file does not match data in flash", "the written flash region is empty"},
     [](std::string_view) { return errors::verify_failed(); }},
}};

}  // namespace

FlashError classify_failure(std::string_view transcript) {
  const std::string lowered = text::to_lower(transcript);
  for (const Rule& rule : kRules) {
    for (std::string_view phrase : rule.phrases)
      if (lowered.find(phrase) != std::string::npos) return rule.record(transcript);
    if (rule.also_applies != nullptr && rule.also_applies(lowered)) return rule.record(transcript);
  }
  return errors::flash_failed();
}

}  // namespace velmora
