/*
 * Writes the command records as JSON by two routes. A to_json overload builds an ordered tree,
 * which dump_json then turns into text; a flash event also has a direct writer that appends its
 * fields to one string. Both routes of the event must agree on key order, nulls, escapes and
 * number form, so a field changed in one has to be changed in the other. They share
 * progress_number for the progress value. No state is kept between calls.
 */
#include "records/records.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "platform/text.hpp"

namespace velmora {
namespace {

// The progress is a 32-bit float; widening it naively prints 42.099998474121094 for 42.1.
// Going through the float's shortest decimal form keeps the number the tool printed.
ordered_json progress_number(std::optional<float> progress) {
  if (!progress) return nullptr;
  const float value = *progress;
  if (!std::isfinite(value)) return nullptr;  // JSON has no infinity or NaN
  char buffer[32];
  // The float 42.1 becomes the characters "42.1", and reading those back gives the double nearest
  // to 42.1. If to_chars fails, the plain widening stands.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double widened = static_cast<double>(value);
  if (ec == std::errc{}) std::from_chars(buffer, end, widened);
  return widened;  // a double with a fraction part: whole values print as 100.0
}

}  // namespace

// An empty string is still a text and is written as ""; only a missing one becomes null.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json to_json(const FlashError& e) {
  return {{"code", e.code}, {"message", e.message}, {"help", optional_text(e.help)}};
}

ordered_json to_json(const FlashEvent& e) {
  return {{"level", e.level},
          {"message", e.message},
          {"stage", optional_text(e.stage)},
          {"progress", progress_number(e.progress)},
          {"progressScope", optional_text(e.progressScope)}};
}

ordered_json to_json(const ProductSummary& p) { return {{"id", p.id}, {"displayName", p.displayName}}; }

ordered_json to_json(const SerialDeviceInfo& d) {
  // An id of 0 is written as 0 and so stays distinct from a missing id, which is null.
  auto id = [](std::optional<std::uint16_t> v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  return {{"name", d.name},
          {"description", optional_text(d.description)},
          {"portType", d.portType},
          {"vid", id(d.vid)},
          {"pid", id(d.pid)}};
}

ordered_json to_json(const PortlessAdapter& a) {
  return {{"name", a.name},     {"vid", a.vid},    {"pid", a.pid}, {"product", optional_text(a.product)},
          {"module", a.module}, {"cause", a.cause}};
}

ordered_json to_json(const AppIdentity& a) {
  return {{"project", optional_text(a.project)}, {"version", optional_text(a.version)}};
}

ordered_json to_json(const FirmwareBundleInfo& b) {
  return {{"productId", b.productId},
          {"chip", b.chip},
          {"displayName", b.displayName},
          {"eraseFirst", b.eraseFirst},
          {"app", b.app ? to_json(*b.app) : ordered_json(nullptr)}};
}

ordered_json to_json(const BootRecord& b) {
  return {{"state", b.state}, {"version", optional_text(b.version)}, {"lines", b.lines}};
}

ordered_json to_json(const FlashOutcome& o) {
  // Null here means there is no application to name. One that is present but does not describe
  // itself is an object whose project and version are both null.
  const auto app = [](const std::optional<AppIdentity>& a) { return a ? to_json(*a) : ordered_json(nullptr); };
  return {{"success", o.success},          {"message", o.message},          {"boot", to_json(o.boot)},
          {"chip", optional_text(o.chip)}, {"mac", optional_text(o.mac)},   {"durationSeconds", o.durationSeconds},
          {"resetByHand", o.resetByHand},  {"installed", app(o.installed)}, {"installing", app(o.installing)}};
}

namespace {

void append_json_string(std::string& out, std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Valid text is read in place without a copy. `sanitized` then stays empty, which is the sign to
  // use `raw`.
  const std::string sanitized = text::is_valid_utf8(raw) ? std::string() : text::sanitize_utf8(raw);
  const std::string_view s = sanitized.empty() ? raw : std::string_view(sanitized);
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s)
    append_json_string(out, *s);
  else
    out += "null";
}

// Writes whole values as digits plus ".0", so 42 gives 42.0 as the library would. Negative zero,
// fractions and values from 1e15 up, which the library writes with an exponent, are left to
// dump(), as is null.
void append_progress(std::string& out, std::optional<float> progress) {
  const ordered_json number = progress_number(progress);
  const double value = number.is_number() ? number.get<double>() : 0.0;
  // Whole percentages are the common case; anything else goes through the JSON writer.
  if (number.is_number() && value == std::floor(value) && std::fabs(value) < 1e15 && !std::signbit(value)) {
    // The value is whole and below 1e15 here, so the cast to long long is exact and its digits fit
    // the buffer.
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
    out.append(buffer, end);
    out += ".0";
  } else {
    out += number.dump();
  }
}

}  // namespace

std::string to_json_text(const FlashEvent& event) {
  std::string out;
  out.reserve(64 + event.message.size());
  out += "{\"level\":";
  append_json_string(out, event.level);
  out += ",\"message\":";
  append_json_string(out, event.message);
  out += ",\"stage\":";
  append_optional_string(out, event.stage);
  out += ",\"progress\":";
  append_progress(out, event.progress);
  out += ",\"progressScope\":";
  append_optional_string(out, event.progressScope);
  out += '}';
  return out;
}

// The arguments mean no line breaks or indentation, non-ASCII characters left unescaped, and bad
// UTF-8 replaced. With the library's default handler, a bad byte would throw.
std::string dump_json(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace velmora
