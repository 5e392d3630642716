#include "bundle/work_folder.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace velmora::detail {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Windows opens a device instead of a file for these names, whatever extension follows
// ("con.bin" is the console too). The superscript digits count as digits there.
bool is_device_name(std::string_view piece) {
  std::string_view base = piece.substr(0, piece.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  const std::string name = text::ascii_lower(base);
  if (name == "con" || name == "prn" || name == "aux" || name == "nul" || name == "conin$" || name == "conout$")
    return true;
  if (!name.starts_with("com") && !name.starts_with("lpt")) return false;
  const std::string_view digit = std::string_view(name).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
         digit == "\xC2\xB3";
}

// A name Windows would open as another file than the one written here: it drops trailing dots
// and blanks ("app.bin." is "app.bin"), and device names are no files at all. Refused on every
// system, so a bundle behaves the same wherever it is flashed. "." and ".." are judged apart.
bool windows_alters(std::string_view piece) {
  if (piece == "." || piece == "..") return false;
  return piece.ends_with('.') || piece.ends_with(' ') || is_device_name(piece);
}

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

std::expected<void, std::string> copy_entry(files::Handle out, zip::EntryReader& entry, const std::atomic<bool>* stop) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    if (stop != nullptr && stop->load()) return std::unexpected(std::string("Interrupted"));
    auto n = entry.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto w = files::write_all(out, buffer.data(), *n); !w) return std::unexpected(os_error_text(w.error()));
  }
}

}  // namespace

std::expected<WorkFolder, std::string> create_work_folder() {
  std::error_code ec;
  // Made whole now: the tool runs in this folder and is handed paths in it.
  const std::filesystem::path base = std::filesystem::absolute(files::work_root(), ec);
  if (ec) return std::unexpected(os_error_text(ec));
  std::filesystem::create_directories(base.parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec));
  if (auto ok = files::make_private_folder(base); !ok) return std::unexpected(os_error_text(ok.error()));
  auto root = files::open_folder(base);
  if (!root) return std::unexpected(os_error_text(root.error()));
  // The folder must be new: another process (another velmora-flash, the app) may have taken
  // this millisecond's name, and sharing it would flash one bundle's images from another.
  for (std::int64_t number = next_folder_number();; number = next_folder_number()) {
    const std::string name = "flash-" + std::to_string(number);
    auto folder = files::create_new_folder(root->get(), name);
    if (folder) return WorkFolder{base / name, std::move(*folder)};
    if (folder.error() != EEXIST) return std::unexpected(os_error_text(folder.error()));
  }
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
    if (piece == ".." || windows_alters(piece)) return PathVerdict::unsafe;
  return PathVerdict::ok;
}

std::expected<void, std::string> extract_to(const WorkFolder& folder, std::string_view normalised,
                                            zip::EntryReader& entry, const std::atomic<bool>* stop) {
  const std::vector<std::string_view> pieces = split_pieces(normalised);
  // The path names the work folder itself or a folder in it, never a file.
  if (pieces.empty() || pieces.back() == ".") return std::unexpected(os_error_text(EISDIR));
  files::UniqueFd current;
  files::Handle dir = folder.fd.get();
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i] == ".") continue;
    if (pieces[i] == "..") return std::unexpected(os_error_text(EACCES));
    auto next = files::enter_folder(dir, std::string(pieces[i]));
    if (!next) return std::unexpected(os_error_text(next.error()));
    current = std::move(*next);
    dir = current.get();
  }
  const std::string name(pieces.back());
  if (name == "..") return std::unexpected(os_error_text(EACCES));
  auto out = files::create_file(dir, name);
  if (!out) return std::unexpected(os_error_text(out.error()));
  if (auto copied = copy_entry(out->get(), entry, stop); !copied) return copied;
  if (auto closed = files::close(std::move(*out)); !closed) return std::unexpected(os_error_text(closed.error()));
  return {};
}

}  // namespace velmora::detail
