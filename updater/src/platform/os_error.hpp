#pragma once
// The one place where operating-system errors become user-facing help texts.

#include <string>
#include <system_error>

namespace velmora {

// An error number of this program's own, beside the system's: a path that names something other
// than a regular file or a folder (a FIFO, a device, a socket). Its text is "Not a regular file".
inline constexpr int not_a_regular_file = -1;

// "<system description> (os error N)", for example "No such file or directory (os error 2)".
// The number is an errno value, or on Windows a Win32 code wrapped by win32_error().
std::string os_error_text(int error_number);
// The same for an error code; one without a system number gives its own description alone.
std::string os_error_text(const std::error_code& ec);
// The description alone, for a sentence a person reads: "No such file or directory".
std::string os_error_words(int error_number);

#ifdef _WIN32
// Win32 codes and errno values share small numbers (2 is both "file not found" and ENOENT, 21 is
// EISDIR and "device not ready"), so a Win32 code travels with this bit set, which no Win32
// system code and no errno value has (bit 29 is the one Windows leaves to applications).
inline constexpr int win32_error_bit = 1 << 29;
inline int win32_error(unsigned long code) { return static_cast<int>(code) | win32_error_bit; }
inline bool is_win32_error(int error_number) { return (error_number & win32_error_bit) != 0; }
// "<text> (os error N)" worded by FormatMessageW for a Win32 code, N being the code itself.
std::string win32_error_text(unsigned long code);
#endif

}  // namespace velmora
