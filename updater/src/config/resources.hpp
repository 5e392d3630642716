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
};

// The roots of the running executable: its own folder, and the project folder of this build.
ResourceRoots default_resource_roots();

// The path of an existing file or folder for the name, or "resource_resolve_failed" /
// "resource_missing". Thread-safe.
std::expected<std::filesystem::path, FlashError> lookup_resource(const ResourceRoots& roots, std::string_view name);

}  // namespace velmora
