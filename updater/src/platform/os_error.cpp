/*
 * Builds error descriptions with the number appended; the error_code overload reuses the integer
 * one where the value is an errno, and os_error_words strips the number again.
 */
#include "platform/os_error.hpp"

namespace velmora {

std::string os_error_text(int error_number) {
  if (error_number == not_a_regular_file) return "Not a regular file";
#ifdef _WIN32
  if (is_win32_error(error_number))
    return win32_error_text(static_cast<unsigned long>(error_number & ~win32_error_bit));
  // On Windows the system category words Win32 codes; errno values are the C library's.
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
#else
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
#endif
}

std::string os_error_text(const std::error_code& ec) {
#ifdef _WIN32
  // These values are bare Win32 codes without win32_error_bit, so the integer overload would take
  // them for errno values.
  if (ec.category() == std::system_category()) return win32_error_text(static_cast<unsigned long>(ec.value()));
  if (ec.category() == std::generic_category()) return os_error_text(ec.value());
#else
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
#endif
  return ec.message();
}

std::string os_error_words(int error_number) {
  std::string text = os_error_text(error_number);
  // Searches from the end, since only the last match is the appended suffix. Text without one, as
  // for not_a_regular_file, stays whole.
  if (const std::size_t number = text.rfind(" (os error "); number != std::string::npos) text.resize(number);
  return text;
}

}  // namespace velmora
