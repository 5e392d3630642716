#pragma once
// A flash that had begun to write and never finished leaves its board without a whole firmware.
// A marker in the app's state folder says so from the moment writing begins until the flash
// succeeds; whatever else ends the run (a cancel, a failure, the window closed, a crash, the power
// gone), the marker stays, and the next start of the app or of velmora-flash tells which port's
// board needs flashing again. One marker per port. Thread-safe: each port has its own file, and
// each file is replaced whole.

#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

struct UnfinishedFlash {
  std::string port;
  std::string productId;

  friend bool operator==(const UnfinishedFlash&, const UnfinishedFlash&) = default;
};

// Writes the port's marker (creating the folder). Best effort: a flash is not failed because
// its marker could not be written.
void mark_unfinished(const std::filesystem::path& folder, const UnfinishedFlash& flash);
// Removes the port's marker, if any.
void clear_unfinished(const std::filesystem::path& folder, const std::string& port);
// The markers in the folder, in port order; a marker that cannot be read as one is removed.
std::vector<UnfinishedFlash> read_unfinished(const std::filesystem::path& folder);

namespace detail {
// The marker's file name for a port: the port's name as a hash, as ports hold "/" and ":".
std::string unfinished_file_name(const std::string& port);
}  // namespace detail

}  // namespace velmora
