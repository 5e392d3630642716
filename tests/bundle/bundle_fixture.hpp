#pragma once
// The bundle tests' fixture: a folder of the test's own that TMPDIR points at, so work folders
// can be counted and stray files found.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/bundles.hpp"
#include "support/environment.hpp"
#include "support/os_texts.hpp"
#include "support/record_printers.hpp"
#include "support/temp_folder.hpp"
#include "support/zip_writer.hpp"

namespace velmora::testing {

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_ / "tmp"); }
  std::filesystem::path path(const std::string& name) const { return root_ / name; }
  std::filesystem::path work_root() const { return files::work_root(); }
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
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path())) {
      if (!e.is_regular_file() || e.path().extension() == ".zip") continue;
      const auto rel = e.path().lexically_relative(inside);
      if (rel.empty() || *rel.begin() == "..") stray.push_back(e.path().string());
    }
    return stray;
  }

  TempDir root_;
  // Work folders land here instead of the shared temporary folder (TMPDIR on POSIX systems, TMP
  // on Windows).
  ScopedEnv tmpdir_{"TMPDIR", (root_ / "tmp").string()};
  ScopedEnv tmp_{"TMP", (root_ / "tmp").string()};
};

}  // namespace velmora::testing
