#include "bundle/work_folder.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os_error.hpp"

namespace velmora::detail {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<std::string_view> split_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) pieces.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return pieces;
}

// Milliseconds since 1970 (0 before it), but strictly above the last number handed out, so
// two preparations in one process never share a folder.
std::int64_t next_folder_number() {
  static std::atomic<std::int64_t> last_used{-1};
  using namespace std::chrono;
  const std::int64_t now =
      std::max<std::int64_t>(0, duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  std::int64_t last = last_used.load();
  std::int64_t mine = std::max(now, last + 1);
  while (!last_used.compare_exchange_weak(last, mine)) mine = std::max(now, last + 1);
  return mine;
}

std::expected<void, std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Opens (creating when missing) one folder below `parent`; a symbolic link there is refused.
std::expected<UniqueFd, std::string> enter_folder(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return UniqueFd(fd);
}

std::expected<void, std::string> copy_entry(int out, zip::EntryReader& entry) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = entry.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = write_all(out, buffer.data(), *n); !w) return w;
  }
}

// The temporary folder may be shared by every user of the machine (/tmp). A folder of ours in it
// that another user made or replaced by a link could send the images elsewhere, or let them be
// swapped before they are flashed: it must be a real folder that this user owns.
std::expected<void, std::string> own_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(os_error_text(ELOOP));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
  if (st.st_uid != ::geteuid()) return std::unexpected(os_error_text(EACCES));
  return {};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::expected<WorkFolder, std::string> create_work_folder() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(os_error_text(ec));
  std::filesystem::create_directories(temp, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  const std::filesystem::path base = temp / "velmora-updater";
  if (auto ok = own_private_folder(base); !ok) return std::unexpected(ok.error());
  std::filesystem::path path = base / ("flash-" + std::to_string(next_folder_number()));
  if (auto ok = own_private_folder(path); !ok) return std::unexpected(ok.error());
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return WorkFolder{std::move(path), UniqueFd(fd)};
}

std::string normalise_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

PathVerdict check_path(std::string_view p) {
  const bool drive = p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':';
  if ((drive && p.size() >= 3 && p[2] == '/') || p.starts_with("//")) return PathVerdict::invalid;
  if (drive || p.starts_with("/")) return PathVerdict::unsafe;
  for (std::string_view piece : split_pieces(p))
    if (piece == "..") return PathVerdict::unsafe;
  return PathVerdict::ok;
}

std::expected<void, std::string> extract_to(const WorkFolder& folder, std::string_view normalised,
                                            zip::EntryReader& entry) {
  const std::vector<std::string_view> pieces = split_pieces(normalised);
  // The path names the work folder itself or a folder in it, never a file.
  if (pieces.empty() || pieces.back() == ".") return std::unexpected(os_error_text(EISDIR));
  UniqueFd current;
  int dir = folder.fd.get();
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i] == ".") continue;
    if (pieces[i] == "..") return std::unexpected(os_error_text(EACCES));
    auto next = enter_folder(dir, std::string(pieces[i]));
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
    dir = current.get();
  }
  const std::string name(pieces.back());
  if (name == "..") return std::unexpected(os_error_text(EACCES));
  // Non-blocking so a planted FIFO cannot hang us; only a regular file is written.
  UniqueFd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (out.get() < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (::fcntl(out.get(), F_SETFL, 0) != 0) return std::unexpected(os_error_text(errno));
  if (auto copied = copy_entry(out.get(), entry); !copied) return copied;
  if (::close(out.release()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace velmora::detail
