#pragma once
// What this machine's system says for the failures the tests provoke, asked at run time: Windows
// words its own codes, and Wine words them differently from Windows.

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"

namespace velmora::testing {

// The same failure as an errno value and as a Win32 code.
struct SystemFailure {
  int posix;
  unsigned long win32;
};

inline constexpr SystemFailure no_such_file{ENOENT, 2};     // ERROR_FILE_NOT_FOUND
inline constexpr SystemFailure no_such_path{ENOENT, 3};     // ERROR_PATH_NOT_FOUND: a folder on the way is missing
inline constexpr SystemFailure not_a_folder{ENOTDIR, 267};  // ERROR_DIRECTORY
inline constexpr SystemFailure access_denied{EACCES, 5};    // ERROR_ACCESS_DENIED

inline std::string system_text(SystemFailure failure) {
#ifdef _WIN32
  return os_error_text(win32_error(failure.win32));
#else
  return os_error_text(failure.posix);
#endif
}

}  // namespace velmora::testing
