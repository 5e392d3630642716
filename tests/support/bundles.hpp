#pragma once
// Firmware bundles for tests, written by the fixture ZIP writer (no outside zip program).

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "zip_writer.hpp"

namespace velmora::testing {

// A bundle at `dir / name` holding "manifest.json" and the named files, stored under their
// names as given.
inline std::filesystem::path make_bundle(const std::filesystem::path& dir, const std::string& manifest,
                                         const std::map<std::string, std::string>& files,
                                         const std::string& name = "bundle.zip") {
  ZipWriter writer;
  writer.add("manifest.json", manifest);
  for (const auto& [path, bytes] : files) writer.add(path, bytes);
  writer.write(dir / name);
  return dir / name;
}

// A valid manifest naming one image.
inline nlohmann::ordered_json manifest_json(const std::string& image = "app.bin") {
  return {{"productId", "velmora-one"},
          {"displayName", "Velmora One"},
          {"chip", "esp32s3"},
          {"files", nlohmann::ordered_json::array({{{"path", image}, {"address", "0x10000"}}})}};
}

}  // namespace velmora::testing
