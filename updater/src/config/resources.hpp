#pragma once
// Finding files shipped with the application ("app-config.json", "tools/esptool.exe").

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "records/records.hpp"

namespace velmora {

// What the host tells about where shipped files live.
struct ResourceRoots {
  // Resolves a resource name against the resource directory (the folder that holds the
  // running executable). Fails with the host's own description when it cannot.
  std::function<std::expected<std::filesystem::path, std::string>(std::string_view name)> resolve;
  // The back end's project folder, recorded at build time; its `resources` folder is the fallback.
  std::filesystem::path project_dir;
  // The installed data folder (`../share/velmora-updater` from the executable's folder), looked
  // in after the executable's own folder so that an installed program reads its installed
  // files; empty for none. Last, so that {resolve, project_dir} keeps its meaning.
  std::filesystem::path installed_dir{};
};

// The roots of the running executable: its own folder, the installed data folder beside it, and
// the project folder of this build.
ResourceRoots default_resource_roots();

// Whether a place found for a resource will do; nullptr: any existing file or folder.
using ResourceTest = bool (*)(const std::filesystem::path& path);

// The path of an existing file or folder for the name (the first place that passes `usable`),
// or "resource_resolve_failed" / "resource_missing". Thread-safe.
std::expected<std::filesystem::path, FlashError> lookup_resource(const ResourceRoots& roots, std::string_view name,
                                                                 ResourceTest usable = nullptr);

}  // namespace velmora
