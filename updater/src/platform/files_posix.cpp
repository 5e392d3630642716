/*
 * Opens, creates, reads and writes files and folders through POSIX descriptors, returning errno
 * values or not_a_regular_file on failure. make_private_folder vets a folder by path and
 * open_folder yields a handle to one; from there create_new_folder, enter_folder and create_file
 * go one name at a time relative to the parent's handle, refusing a symbolic link at that name.
 * Functions taking a Handle borrow it, while a returned UniqueFd passes ownership to the caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace velmora::files {
namespace {

int fd_of(Handle handle) { return static_cast<int>(handle); }

UniqueFd owned(int fd) { return UniqueFd(static_cast<Handle>(fd)); }

}  // namespace

void detail::close_handle(Handle handle) noexcept { ::close(fd_of(handle)); }

std::expected<OpenedFile, int> open_for_reading(std::string_view path) {
  const std::string p(path);
  // c_str() ends at the first NUL, so "a\0b" would silently open "a".
  if (p.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  // Non-blocking: opening a FIFO would otherwise wait for a writer, a device for its line.
  UniqueFd file = owned(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return std::unexpected(errno);
  struct stat st {};
  // Asking the open descriptor, not the path, ties type and size to this very file even if the
  // path is replaced meanwhile.
  if (::fstat(fd_of(file.get()), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file);
  // Clears O_NONBLOCK; the access mode and close-on-exec are not touched by F_SETFL.
  if (::fcntl(fd_of(file.get()), F_SETFL, 0) != 0) return std::unexpected(errno);
  return OpenedFile{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

// Leaves the descriptor's own position alone. The result may be less than size, and 0 for a
// nonzero size means end of file, so callers needing an exact amount must loop.
std::expected<std::size_t, int> read_at(Handle file, std::uint64_t offset, void* out, std::size_t size) {
  while (true) {
    const ssize_t n = ::pread(fd_of(file), out, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::uint64_t, int> file_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::filesystem::path work_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The user id keeps users who share /tmp apart: id 1000 gets
  // /tmp/velmora-updater-1000.
  const std::filesystem::path temp = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  return temp / ("velmora-updater-" + std::to_string(::geteuid()));
}

std::expected<void, int> make_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  UniqueFd folder = owned(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    // Saved first because lstat may overwrite errno. A link can be reported as ENOTDIR here, so it
    // is looked up and returned as ELOOP.
    const int error = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
    return std::unexpected(error);
  }
  struct stat st {};
  if (::fstat(fd_of(folder.get()), &st) != 0) return std::unexpected(errno);
  // EEXIST was accepted above, so the folder may be someone else's, and its owner could reopen its
  // permissions at will.
  if (st.st_uid != ::geteuid()) return std::unexpected(EACCES);
  // An older or hand-made folder of ours may be open to others: close it.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd_of(folder.get()), 0700) != 0) return std::unexpected(errno);
  return {};
}

// Unlike enter_folder, an existing name is an error (EEXIST), so success means the folder was made
// by this call.
std::expected<UniqueFd, int> create_new_folder(Handle parent, const std::string& name) {
  if (::mkdirat(fd_of(parent), name.c_str(), 0700) != 0) return std::unexpected(errno);
  UniqueFd folder = owned(::openat(fd_of(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(errno);
  return folder;
}

std::expected<UniqueFd, int> open_folder(const std::filesystem::path& path) {
  UniqueFd folder = owned(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(errno);
  return folder;
}

std::expected<UniqueFd, int> enter_folder(Handle parent, const std::string& name) {
  if (::mkdirat(fd_of(parent), name.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
  UniqueFd folder = owned(::openat(fd_of(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(errno);
  return folder;
}

std::expected<UniqueFd, int> create_file(Handle folder, const std::string& name) {
  // Non-blocking so a planted FIFO cannot hang us; blocking again once it is known to be a file.
  UniqueFd file = owned(
      ::openat(fd_of(folder), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  // A FIFO without a reader fails here with ENXIO; one with a reader opens and is caught by the
  // type check below.
  if (!file.valid()) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd_of(file.get()), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EISDIR);
  if (::fcntl(fd_of(file.get()), F_SETFL, 0) != 0) return std::unexpected(errno);
  return file;
}

std::expected<void, int> write_all(Handle file, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_of(file), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // A write may be partial: if 4 of 10 bytes go out, the next round starts at byte 4 with 6
    // left. After an error, earlier bytes stay written.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, int> close(UniqueFd file) {
  // release() comes first so the destructor cannot close the same number again. Closing explicitly
  // lets a late write error reach the caller.
  if (::close(fd_of(file.release())) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace velmora::files
