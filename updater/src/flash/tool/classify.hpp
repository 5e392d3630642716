#pragma once
// The failure records of the flashing tool. Pure and thread-safe.

#include <string_view>

#include "records/records.hpp"

namespace velmora {

// The record for a run whose tool ended with a non-zero exit code, from everything it printed.
FlashError classify_failure(std::string_view transcript);

}  // namespace velmora
