#include "platform/os_error.hpp"

#include <cstring>

namespace velmora {

std::string os_error_text(int error_number) {
  if (error_number == not_a_regular_file) return "Not a regular file";
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace velmora
