#include <windows.h>

#include <string_view>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace velmora {

std::string win32_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view text(buffer, buffer != nullptr ? length : 0);
  // The system's texts end with a full stop and a line break; the "(os error N)" follows directly.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
    text.remove_suffix(1);
  std::string result = text.empty() ? "Unknown error" : utf8_from_wide(text);
  if (buffer != nullptr) LocalFree(buffer);
  return result + " (os error " + std::to_string(code) + ")";
}

}  // namespace velmora
