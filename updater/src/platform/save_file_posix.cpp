/*
 * Puts new contents in place of a file through create, write, close and rename, in that order, so
 * the target's name leads to the old contents or the new, not a part. The first step to fail sets
 * the error returned.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/save_file.hpp"

namespace velmora {
namespace {

// Created exclusively, so a file or a link someone placed at that name is never written.
std::expected<std::pair<int, std::filesystem::path>, int> create_partial(const std::filesystem::path& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto partial = detail::partial_path(target);
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, std::move(partial)};
    // Only a name already taken earns a new draw, up to 100; other errors end the search at once.
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::expected<void, int> write_and_close(int fd, std::string_view bytes) {
  int error = 0;
  // A write may take fewer bytes than asked; the rest goes round again, as does one a signal
  // interrupted.
  while (!bytes.empty() && error == 0) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0)
      bytes.remove_prefix(static_cast<std::size_t>(n));
    else if (errno != EINTR)
      error = errno;
  }
  // Closing may report a late write error of its own.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) return std::unexpected(error);
  return {};
}

}  // namespace

std::expected<void, int> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  auto created = create_partial(target);
  if (!created) return std::unexpected(created.error());
  const auto& [fd, partial] = *created;
  auto written = write_and_close(fd, bytes);
  if (written && ::rename(partial.c_str(), target.c_str()) != 0) written = std::unexpected(errno);
  // The error is already stored, so a failing unlink cannot replace it.
  if (!written) ::unlink(partial.c_str());
  return written;
}

}  // namespace velmora
