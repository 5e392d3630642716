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
#include <utility>

namespace velmora::files {

// The system's handle of an open file or folder, not owned (a descriptor on POSIX systems).
using Handle = std::intptr_t;
inline constexpr Handle no_handle = -1;

namespace detail {
// Closes a valid handle, ignoring failure (close() below reports it). Each system's source.
void close_handle(Handle handle) noexcept;
}  // namespace detail

// An owned handle, closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(Handle handle) : handle_(handle) {}
  UniqueFd(UniqueFd&& other) noexcept : handle_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (valid()) detail::close_handle(handle_);
      handle_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (valid()) detail::close_handle(handle_);
  }

  Handle get() const { return handle_; }
  bool valid() const { return handle_ != no_handle; }
  Handle release() { return std::exchange(handle_, no_handle); }

 private:
  Handle handle_ = no_handle;
};

struct OpenedFile {
  UniqueFd file;
  std::uint64_t size = 0;
};

// Opens an existing file for positioned reads (a relative path is taken from the current
// folder). A folder is refused with the "is a directory" error; a FIFO, a device or a socket
// with not_a_regular_file (os_error.hpp), without waiting for a writer or a device to answer.
std::expected<OpenedFile, int> open_for_reading(std::string_view path);

// Reads up to `size` bytes at `offset`: the count read, 0 at the end of the file.
std::expected<std::size_t, int> read_at(Handle file, std::uint64_t offset, void* out, std::size_t size);

// The size of the file at `path`, following links.
std::expected<std::uint64_t, int> file_size(const std::filesystem::path& path);

// The folder that holds this user's work folders: "velmora-updater-<user id>" in the temporary
// folder (TMPDIR when set and not empty, else /tmp). That folder is shared by every user, so each
// gets a root of their own that nobody else can take first.
std::filesystem::path work_root();

// Creates the folder when missing, readable by this user alone. The folder must then be a real
// folder (not a link) that this user owns: in a temporary folder shared by every user, one made
// or replaced by someone else could send the images elsewhere or let them be swapped.
std::expected<void, int> make_private_folder(const std::filesystem::path& path);

// Creates the folder `name` in `parent`, readable by this user alone, and opens it. It must not
// exist yet: EEXIST when the name is taken, so two processes never share one.
std::expected<UniqueFd, int> create_new_folder(Handle parent, const std::string& name);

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
