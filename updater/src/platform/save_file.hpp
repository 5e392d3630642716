#pragma once
// Saving a file the user chose (the log for support): written whole or not at all.

#include <expected>
#include <filesystem>
#include <string_view>

namespace velmora {

// Writes `bytes` into a new file of a unique name beside `target`, then renames it over
// `target`, replacing a file or a link there (a link is replaced, not followed). Nothing else in
// the folder is touched, whatever lies there under which name. On failure the new file is removed
// and the system error number returned (os_error_text() words it). Thread-safe.
std::expected<void, int> replace_file(const std::filesystem::path& target, std::string_view bytes);

namespace detail {
// "<target>.<eight random hexadecimal digits>.partial": a name beside the target that is new
// unless another writer happened on the same digits, which creating it exclusively tells.
std::filesystem::path partial_path(const std::filesystem::path& target);
}  // namespace detail

}  // namespace velmora
