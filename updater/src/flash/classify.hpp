#pragma once
// The failure records of the flashing tool. Pure and thread-safe.

#include <string_view>

#include "lib/records.hpp"

namespace velmora {

// The record for a run whose tool ended with a non-zero exit code, from everything it printed.
FlashError classify_failure(std::string_view transcript);

// The tool could not be started / its output is not available / waiting for its end failed.
FlashError spawn_failed_error(int error_number);
FlashError pipe_failed_error();
FlashError wait_failed_error(int error_number);

}  // namespace velmora
