/*
 * Reads text properties and problem codes from SetupAPI device entries and picks USB ids out of
 * hardware id strings. The numeric id lookup builds on the textual one, which relies on the
 * case-blind prefix test. Absent or unusable texts and ids come back as nullopt, whereas the
 * problem code falls back to 0.
 */
#include "serial/setupapi_win.hpp"

#include <charconv>
#include <cwctype>

#include "platform/paths.hpp"

namespace velmora::detail {
namespace {

// DEVPKEY_Device_ProblemCode, spelled out so that no GUID library has to be linked.
constexpr DEVPROPKEY problem_code_key = {
    {0x4340a6c5, 0x93fa, 0x4706, {0x97, 0x2c, 0x7b, 0x64, 0x80, 0x08, 0xa5, 0xa7}}, 3};

}  // namespace

std::optional<std::wstring> registry_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  DWORD type = 0;
  DWORD size = 0;
  // This call only asks for type and size; its failure is expected, and size stays 0 when there is
  // nothing to read.
  SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, nullptr, 0, &size);
  if (size == 0 || (type != REG_SZ && type != REG_MULTI_SZ)) return std::nullopt;
  // The size is in bytes: 24 bytes make 12 characters, plus one zero that ends an unterminated
  // text.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(value.data()), size,
                                         nullptr))
    return std::nullopt;
  std::wstring text = first_string(value);
  if (text.empty()) return std::nullopt;
  return text;
}

bool starts_with_nocase(std::wstring_view text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::towupper(text[i]) != std::towupper(prefix[i])) return false;
  return true;
}

std::optional<std::string> id_after(std::wstring_view hardware_id, std::wstring_view tag) {
  // The bound leaves room for four digits after the tag, so a tag too near the end is not found.
  for (std::size_t at = 0; at + tag.size() + 4 <= hardware_id.size(); ++at) {
    if (!starts_with_nocase(hardware_id.substr(at), tag)) continue;
    const std::wstring_view digits = hardware_id.substr(at + tag.size(), 4);
    for (wchar_t c : digits)
      if (!std::iswxdigit(c)) return std::nullopt;
    return utf8_from_wide(digits);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> usb_id_after(std::wstring_view hardware_id, std::wstring_view tag) {
  const auto digits = id_after(hardware_id, tag);
  if (!digits) return std::nullopt;
  std::uint16_t value = 0;
  // Four hexadecimal digits fit 16 bits exactly: "303A" gives 0x303A.
  std::from_chars(digits->data(), digits->data() + digits->size(), value, 16);
  return value;
}

// A failed query also gives 0, so callers cannot tell it from a device without a problem.
unsigned long problem_code(HDEVINFO set, SP_DEVINFO_DATA& device) {
  DEVPROPTYPE type = 0;
  ULONG code = 0;
  if (!SetupDiGetDevicePropertyW(set, &device, &problem_code_key, &type, reinterpret_cast<BYTE*>(&code), sizeof code,
                                 nullptr, 0) ||
      type != DEVPROP_TYPE_UINT32)
    return 0;
  return code;
}

}  // namespace velmora::detail
