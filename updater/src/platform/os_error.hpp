#pragma once
// The one place where operating-system errors become user-facing help texts.

#include <string>
#include <system_error>

namespace velmora {

// An error number of this program's own, beside the system's: a path that names something other
// than a regular file or a folder (a FIFO, a device, a socket). Its text is "Not a regular file".
inline constexpr int not_a_regular_file = -1;

// "<system description> (os error N)", for example "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
// The same for an error code; one without a system number gives its own description alone.
std::string os_error_text(const std::error_code& ec);

}  // namespace velmora
