#pragma once
// The file-system calls of the bundle code: reading an archive, making the work folder and
// writing into it without following links. One source per operating system implements them.
// Failures are the system error number, which os_error_text() turns into help text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::files {

// The system's handle of an open file or folder, not owned (a descriptor on POSIX systems).
using Handle = std::intptr_t;
inline constexpr Handle no_handle = -1;

// An owned handle, closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(Handle handle) : handle_(handle) {}
  UniqueFd(UniqueFd&& other) noexcept : handle_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  Handle get() const { return handle_; }
  bool valid() const { return handle_ != no_handle; }
  Handle release();

 private:
  Handle handle_ = no_handle;
};

struct OpenedFile {
  UniqueFd file;
  std::uint64_t size = 0;
};

// Opens an existing file for positioned reads (a relative path is taken from the current
// folder). A folder is refused with the "is a directory" error.
std::expected<OpenedFile, int> open_for_reading(std::string_view path);

// Reads up to `size` bytes at `offset`: the count read, 0 at the end of the file.
std::expected<std::size_t, int> read_at(Handle file, std::uint64_t offset, void* out, std::size_t size);

// The size of the file at `path`, following links.
std::expected<std::uint64_t, int> file_size(const std::filesystem::path& path);

// Creates the folder when missing, readable by this user alone. The folder must then be a real
// folder (not a link) that this user owns: in a temporary folder shared by every user, one made
// or replaced by someone else could send the images elsewhere or let them be swapped.
std::expected<void, int> make_private_folder(const std::filesystem::path& path);

// Opens a folder for the calls below; a link in its place is refused.
std::expected<UniqueFd, int> open_folder(const std::filesystem::path& path);

// Opens (creating when missing) the folder `name` in `parent`; a link there is refused.
std::expected<UniqueFd, int> enter_folder(Handle parent, const std::string& name);

// Creates or truncates the file `name` in `folder` for writing. Only a regular file is
// written: a link there is refused, and a planted FIFO or device can neither hang nor take it.
std::expected<UniqueFd, int> create_file(Handle folder, const std::string& name);

// Writes every byte, retrying interrupted and partial writes.
std::expected<void, int> write_all(Handle file, const char* data, std::size_t size);

// Closes the file and reports what closing it says (a late write error, for one).
std::expected<void, int> close(UniqueFd file);

}  // namespace velmora::files
