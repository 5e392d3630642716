#pragma once
// A child's output pipe read to its end, for the process tests.

#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace velmora::testing {

// Everything the pipe delivers until its end (or a read error).
inline std::string read_all(OutputPipe& pipe) {
  std::string bytes;
  char buffer[4096];
  while (true) {
    const auto n = pipe.read(buffer, sizeof buffer);
    if (!n || *n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

// Reads until `text` has arrived, so that a test acts only once the child has got that far:
// what was read, or nothing when the pipe ended first.
inline std::optional<std::string> read_until(OutputPipe& pipe, std::string_view text) {
  std::string seen;
  char buffer[256];
  while (seen.find(text) == std::string::npos) {
    const auto n = pipe.read(buffer, sizeof buffer);
    if (!n || *n == 0) return std::nullopt;
    seen.append(buffer, *n);
  }
  return seen;
}

}  // namespace velmora::testing
