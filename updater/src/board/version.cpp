/*
 * Splits each version into its dotted numbers and the text after them. The numbers are compared
 * from left to right and the first difference decides. Suffixes are tested only for equality, once
 * all the numbers have matched, and text that does not parse makes the answer unknown.
 */
#include "board/version.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

struct Version {
  std::vector<std::uint64_t> numbers;
  std::string suffix;
};

std::optional<Version> parse(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  Version version;
  std::size_t at = 0;
  while (true) {
    const std::size_t start = at;
    std::uint64_t number = 0;
    // Eighteen digits always fit in 64 bits; a nineteenth ends this loop and is refused below, so
    // the number cannot wrap.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 18)
      number = number * 10 + static_cast<std::uint64_t>(text[at++] - '0');
    if (at == start || (at < text.size() && text[at] >= '0' && text[at] <= '9')) return std::nullopt;
    version.numbers.push_back(number);
    if (at < text.size() && text[at] == '.') {
      ++at;
      continue;
    }
    break;
  }
  if (at < text.size() && text[at] != '-' && text[at] != '+' && text[at] != '~') return std::nullopt;
  version.suffix = std::string(text.substr(at));
  return version;
}

}  // namespace

VersionOrder compare_versions(std::string_view a, std::string_view b) {
  const auto x = parse(a), y = parse(b);
  if (!x || !y) return VersionOrder::unknown;
  const std::size_t n = std::max(x->numbers.size(), y->numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A missing number counts as zero: "1.2" and "1.2.0" are the same.
    const std::uint64_t p = i < x->numbers.size() ? x->numbers[i] : 0;
    const std::uint64_t q = i < y->numbers.size() ? y->numbers[i] : 0;
    if (p != q) return p < q ? VersionOrder::older : VersionOrder::newer;
  }
  return x->suffix == y->suffix ? VersionOrder::same : VersionOrder::unknown;
}

}  // namespace velmora
