/*
 * Finds shipped files by trying up to three folders in a fixed order: the one resolve() gives, the
 * installed data folder, then `resources` in the project folder. The roots are plain data filled
 * in beforehand, while each lookup tests the disk anew and returns the first path that passes.
 */
#include "config/resources.hpp"

#include "platform/paths.hpp"
#include "records/errors.hpp"

#ifndef VELMORA_PROJECT_DIR
#error "VELMORA_PROJECT_DIR must name the back end's project folder"
#endif

namespace velmora {
// An executable in /opt/x/bin gets /opt/x/share/velmora-updater as its installed folder.
ResourceRoots default_resource_roots() {
  ResourceRoots roots;
  roots.resolve = [](std::string_view name) -> std::expected<std::filesystem::path, std::string> {
    auto dir = executable_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / path_from_utf8(name);
  };
  // When the folder cannot be told, resolve() reports why. It has no links left in it, so ".."
  // can be folded away.
  if (auto dir = executable_dir()) roots.installed_dir = (*dir / ".." / "share" / "velmora-updater").lexically_normal();
  roots.project_dir = VELMORA_PROJECT_DIR;
  return roots;
}

std::expected<std::filesystem::path, FlashError> lookup_resource(const ResourceRoots& roots, std::string_view name,
                                                                 ResourceTest usable) {
  if (usable == nullptr) usable = [](const std::filesystem::path& path) { return entry_exists(path); };
  // Stands when `resolve` is unset, because calling an empty std::function throws. A failed
  // resolve ends the lookup; the later folders are not tried.
  std::expected<std::filesystem::path, std::string> resolved =
      std::unexpected(std::string("no resource directory is known"));
  if (roots.resolve) resolved = roots.resolve(name);
  if (!resolved) return std::unexpected(errors::resource_resolve_failed(resolved.error()));
  if (usable(*resolved)) return *resolved;
  if (!roots.installed_dir.empty()) {
    auto installed = roots.installed_dir / path_from_utf8(name);
    if (usable(installed)) return installed;
  }
  auto fallback = roots.project_dir / "resources" / path_from_utf8(name);
  if (usable(fallback)) return fallback;
  return std::unexpected(errors::resource_missing(name));
}

}  // namespace velmora
