/*
 * Makes the temporary name that a save writes to before its rename.
 */
#include <random>
#include <string>

#include "platform/save_file.hpp"

namespace velmora::detail {

std::filesystem::path partial_path(const std::filesystem::path& target) {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string suffix = ".";
  for (int i = 0; i < 8; ++i) suffix += "0123456789abcdef"[digit(random)];
  std::filesystem::path partial = target;
  // Appended after any extension: log.txt becomes, say, log.txt.0a1b2c3d.partial.
  partial += suffix + ".partial";
  return partial;
}

}  // namespace velmora::detail
