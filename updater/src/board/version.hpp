#pragma once
// Ordering two firmware versions as people write them: dotted numbers, an optional leading "v",
// and perhaps a suffix ("-rc1", "-dirty", "+build"). Pure and thread-safe.

#include <string_view>

namespace velmora {

enum class VersionOrder { older, same, newer, unknown };

// How `a` stands to `b`. Versions that are not dotted numbers, or that differ only in their
// suffixes (a release candidate, a local build), cannot be ordered: "unknown", never a guess.
VersionOrder compare_versions(std::string_view a, std::string_view b);

}  // namespace velmora
