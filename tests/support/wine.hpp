#pragma once
// Whether the Windows tests run under Wine, which leaves out a few things Windows does.

#ifdef _WIN32
#include <windows.h>

namespace velmora::testing {

inline bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace velmora::testing
#endif
