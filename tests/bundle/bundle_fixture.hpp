#pragma once
// Shared by the bundle tests: a per-test folder that TMPDIR points at, and bundle makers.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zip_writer.hpp"

namespace velmora::testing {

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string pattern = (base / "velmora-bundle-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "tmp");
    // Work folders land here instead of the shared /tmp.
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path path(const std::string& name) const { return root_ / name; }
  std::filesystem::path work_root() const { return root_ / "tmp" / "velmora-updater"; }
  // The work folders that exist now, sorted.
  std::vector<std::filesystem::path> work_folders() const {
    std::vector<std::filesystem::path> found;
    if (std::filesystem::exists(work_root()))
      for (const auto& e : std::filesystem::directory_iterator(work_root())) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
  }
  // Every regular file below the test folder except those in `except` (the bundles).
  std::vector<std::string> files_outside(const std::filesystem::path& inside) const {
    std::vector<std::string> stray;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (!e.is_regular_file() || e.path().extension() == ".zip") continue;
      const auto rel = e.path().lexically_relative(inside);
      if (rel.empty() || *rel.begin() == "..") stray.push_back(e.path().string());
    }
    return stray;
  }

  std::filesystem::path root_;
};

inline nlohmann::ordered_json manifest_json(const std::string& image = "app.bin") {
  return {{"productId", "velmora-one"},
          {"displayName", "Velmora One"},
          {"chip", "vx-s3"},
          {"files", nlohmann::ordered_json::array({{{"path", image}, {"address", "0x10000"}}})}};
}

}  // namespace velmora::testing
