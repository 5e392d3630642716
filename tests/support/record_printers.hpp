#pragma once
// Readable test failures: records, and results that may hold a FlashError, print as JSON.

#include <gtest/gtest.h>

#include <expected>
#include <ostream>

#include "records/records.hpp"

namespace velmora {

// Readable failure messages: records print as their JSON.
template <typename T>
requires requires(const T& r) { to_json(r); }
void PrintTo(const T& record, std::ostream* os) { *os << to_json_text(record); }
template <typename T>
void PrintTo(const std::expected<T, FlashError>& result, std::ostream* os) {
  if (result)
    *os << ::testing::PrintToString(*result);
  else
    *os << "error " << to_json_text(result.error());
}

}  // namespace velmora
