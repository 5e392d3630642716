#pragma once
// A child's output pipe read to its end, for the process tests.

#include <string>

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

}  // namespace velmora::testing
