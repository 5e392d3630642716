/*
 * Carries strings across the COM boundary, where the side that receives a string frees it with
 * CoTaskMemFree.
 */
#include "host/webview2/com.hpp"

#include <cstring>

namespace velmora::host::win {

std::string take_co_string(LPWSTR text) {
  if (!text) return {};
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

LPWSTR co_string(std::wstring_view text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  // Null tells the caller that the allocation failed.
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size() * sizeof(wchar_t));
  out[text.size()] = L'\0';
  return out;
}

}  // namespace velmora::host::win
