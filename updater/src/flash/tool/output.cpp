#include "flash/tool/output.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>

#include "platform/text.hpp"
#include "records/stages.hpp"

namespace velmora {
namespace {

constexpr std::string_view kWritingAt = "writing at";

// The address printed right after "writing at", as in "writing at 0x0000d400...".
std::optional<std::uint64_t> written_address(std::string_view lowered) {
  std::string_view rest = lowered.substr(lowered.find(kWritingAt) + kWritingAt.size());
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  if (!rest.starts_with("0x")) return std::nullopt;
  rest.remove_prefix(2);
  std::uint64_t address = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), address, 16);
  if (ec != std::errc{} || end == rest.data()) return std::nullopt;
  return address;
}

// The image a "writing at" line is about (see records/stages.hpp for the order of the checks).
std::string_view writing_stage(std::string_view lowered, const ToolInvocation& invocation) {
  // Keys are address texts, lower-case already.
  for (const auto& [key, label] : invocation.stageMap)
    if (lowered.find(key) != std::string_view::npos) return label;
  const auto address = written_address(lowered);
  if (!address) return stages::writing_firmware;
  for (const ImageRange& range : invocation.imageRanges)
    if (*address >= range.start && *address < range.end) return range.stageLabel;
  // esptool 5 ends an image with the address reached, one past its last byte.
  for (const ImageRange& range : invocation.imageRanges)
    if (*address == range.end && range.end > range.start) return range.stageLabel;
  return stages::writing_firmware;
}

const RE2& progress_pattern() {
  // Built once per process; the function-local static makes the first use thread-safe and RE2
  // matching is safe from several threads. RE2 runs in linear time, so a huge line cannot stall.
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_dot_nl(true);
    // esptool 4: "Writing at 0x00010000... (42 %)"; esptool 5: "Writing at 0x00010000 [==>  ]  42.3% ...".
    return RE2(R"(Writing at 0x[0-9a-fA-F]+(?:.*\(\d+ ?%\)| +\[[^\]]*\] *\d+(?:\.\d+)?%))", options);
  }();
  return pattern;
}

}  // namespace

std::optional<std::string_view> detect_stage(std::string_view line, const ToolInvocation& invocation) {
  const std::string lowered = text::to_lower(line);
  const auto has = [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; };
  if (has("connecting")) return stages::connecting;
  if (has("erasing")) return stages::erasing;
  if (has(kWritingAt)) return writing_stage(lowered, invocation);
  if (has("hash of data verified") || has("verifying")) return stages::verifying;
  if (has("hard resetting")) return stages::complete;
  return std::nullopt;
}

std::optional<float> extract_progress(std::string_view line) {
  // Most lines are not progress lines; the literal prefix is cheaper to look for than a match.
  if (line.find("Writing at 0x") == std::string_view::npos) return std::nullopt;
  // Asking only for the bounds of the match lets RE2 answer with its fast automaton; the match
  // ends in the number and "%" or " %", then ")" in the older form.
  re2::StringPiece match;
  if (!progress_pattern().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, &match, 1))
    return std::nullopt;
  std::string_view digits(match.data(), match.size());
  if (digits.ends_with(')')) digits.remove_suffix(1);
  digits.remove_suffix(1);  // "%"
  if (digits.ends_with(' ')) digits.remove_suffix(1);
  digits.remove_prefix(digits.find_last_not_of("0123456789.") + 1);
  float value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;  // too large for a float
  return value;
}

}  // namespace velmora
