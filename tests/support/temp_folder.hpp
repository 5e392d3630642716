#pragma once
// A fresh folder of the test's own under the system's temporary folder, removed at the end.

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmora::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // create_directory reports whether it made the folder, so a name taken meanwhile is skipped.
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path candidate = fs::temp_directory_path() / ("velmora-test-" + std::to_string(random() % 1000000000));
      if (fs::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("no free temporary folder name");
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

}  // namespace velmora::testing
