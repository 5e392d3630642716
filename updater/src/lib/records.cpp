#include "lib/records.hpp"

#include <charconv>
#include <cmath>

namespace velmora {
namespace {

ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// The progress is a 32-bit float; widening it naively prints 42.099998474121094 for 42.1.
// Going through the float's shortest decimal form keeps the number the tool printed.
ordered_json progress_number(std::optional<float> progress) {
  if (!progress) return nullptr;
  const float value = *progress;
  if (!std::isfinite(value)) return nullptr;  // JSON has no infinity or NaN
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double widened = static_cast<double>(value);
  if (ec == std::errc{}) std::from_chars(buffer, end, widened);
  return widened;  // a double with a fraction part: whole values print as 100.0
}

}  // namespace

ordered_json to_json(const FlashError& e) {
  return {{"code", e.code}, {"message", e.message}, {"help", optional_text(e.help)}};
}

ordered_json to_json(const FlashEvent& e) {
  return {{"level", e.level},
          {"message", e.message},
          {"stage", optional_text(e.stage)},
          {"progress", progress_number(e.progress)}};
}

ordered_json to_json(const ProductSummary& p) {
  return {{"id", p.id}, {"displayName", p.displayName}};
}

ordered_json to_json(const SerialDeviceInfo& d) {
  auto id = [](std::optional<std::uint16_t> v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  return {{"name", d.name},
          {"description", optional_text(d.description)},
          {"portType", d.portType},
          {"vid", id(d.vid)},
          {"pid", id(d.pid)}};
}

ordered_json to_json(const FirmwareBundleInfo& b) {
  return {{"productId", b.productId}, {"chip", b.chip}, {"displayName", b.displayName}};
}

ordered_json to_json(const FlashOutcome& o) {
  return {{"success", o.success}, {"message", o.message}};
}

std::string dump_json(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace velmora
