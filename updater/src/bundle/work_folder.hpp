#pragma once
// Internal to the flash plan: the work folder, manifest path checks and writing an entry
// into the work folder without ever leaving it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "bundle/zip_archive.hpp"
#include "platform/files.hpp"

namespace velmora::detail {

struct WorkFolder {
  std::filesystem::path path;
  files::UniqueFd fd;  // every write goes through this handle, never through a re-resolved path
};

// "<work root>/flash-<n>" (files::work_root()), a folder that did not exist before. <n> is the
// milliseconds since 1970, or the next free number after it: never one already used by this
// or any other process. The error is the operating system's description.
std::expected<WorkFolder, std::string> create_work_folder();

// Backslashes become forward slashes.
std::string normalise_path(std::string_view path);

enum class PathVerdict { ok, invalid, unsafe };
// "invalid": absolute ("X:/..." or "//..."); "unsafe": rooted, drive-relative, with "..", or with a
// name that Windows changes (trailing dots or blanks) or takes for a device (CON, com1.bin, ...).
PathVerdict check_path(std::string_view normalised);

// Writes the entry's content to work folder + normalised path, creating folders on the way.
// Symbolic links are never followed below the work folder, so nothing lands outside it.
// Copying ends early, with a failure, once `stop` is set.
std::expected<void, std::string> extract_to(const WorkFolder& folder, std::string_view normalised,
                                            zip::EntryReader& entry, const std::atomic<bool>* stop = nullptr);

}  // namespace velmora::detail
