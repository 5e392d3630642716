#pragma once
// Process-wide state a test changes for its own length only: environment variables (PATH,
// TMPDIR, test seams) and the current folder.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::testing {

// Sets `name` to `value` (or removes it when there is no value) and puts back what was there
// before when it goes out of scope, also when the test fails half-way.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) previous_ = old;
    set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { set(previous_); }

  // A new value for the rest of the scope; the one from before the scope still comes back.
  void set(const std::optional<std::string>& value) const {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Changes the current folder for the life of the object.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;
  ~InFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

}  // namespace velmora::testing
