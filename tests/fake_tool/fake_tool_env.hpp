#pragma once
// Test fixtures for flash runs: temporary folders, a copy of the fake tool where the tool
// lookup finds it, and real firmware bundles made with the zip program.

#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/resources.hpp"
#include "test_files.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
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

// Resources resolved below `dir`, with a project folder that holds nothing.
inline ResourceRoots roots_at(const fs::path& dir) {
  ResourceRoots roots;
  roots.resolve = [dir](std::string_view name) -> std::expected<fs::path, std::string> { return dir / name; };
  roots.project_dir = dir / "no-project";
  return roots;
}

#ifdef FAKE_ESPTOOL_PATH  // the path of the built fake tool, given by the test's build
// A copy of the fake tool at `dir / relative`, told what to do by a scenario.
class FakeTool {
 public:
  explicit FakeTool(const fs::path& dir, const fs::path& relative = "tools/esptool.exe") : file_(dir / relative) {
    fs::create_directories(file_.parent_path());
    fs::copy_file(FAKE_ESPTOOL_PATH, file_, fs::copy_options::overwrite_existing);
  }
  const fs::path& file() const { return file_; }
  void scenario(const std::string& text) const { write_file(file_.parent_path() / "scenario.txt", text); }
  bool touched(const std::string& name) const { return fs::exists(file_.parent_path() / name); }
  // The arguments of the last start, one entry each.
  std::vector<std::string> arguments() const {
    std::vector<std::string> args;
    std::istringstream in(read_file(file_.parent_path() / "args.txt"));
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    return args;
  }

 private:
  fs::path file_;
};
#endif

// A real ZIP made by the zip program from the manifest and the named files, stored under their
// names as given.
inline fs::path make_bundle(const fs::path& dir, const std::string& manifest,
                            const std::map<std::string, std::string>& files, const std::string& name = "bundle.zip") {
  const fs::path staging = dir / "bundle-staging";
  write_file(staging / "manifest.json", manifest);
  std::string command = "cd '" + staging.string() + "' && zip -q -X '" + (dir / name).string() + "' manifest.json";
  for (const auto& [path, bytes] : files) {
    write_file(staging / path, bytes);
    command += " '" + path + "'";
  }
  if (std::system(command.c_str()) != 0) throw std::runtime_error("zip failed: " + command);
  fs::remove_all(staging);
  return dir / name;
}

// Changes the current folder for the life of the object.
class InFolder {
 public:
  explicit InFolder(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;
  ~InFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

}  // namespace velmora::testing
