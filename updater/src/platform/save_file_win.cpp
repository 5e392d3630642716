/*
 * Replaces a file on Windows by filling a new one beside it and moving that over the target. The
 * handle is closed between the two steps, and a failure in either deletes the new file. Errors
 * travel as win32_error() numbers.
 */
#include <windows.h>

#include "platform/os_error.hpp"
#include "platform/save_file.hpp"

namespace velmora {
namespace {

// Call it straight after the failing call, before another can change the thread's last error.
std::unexpected<int> last_error() { return std::unexpected(win32_error(GetLastError())); }

// Created exclusively, so a file or a link someone placed at that name is never written.
std::expected<std::pair<HANDLE, std::filesystem::path>, int> create_partial(const std::filesystem::path& target) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto partial = detail::partial_path(target);
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return std::pair{file, std::move(partial)};
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
  }
  return std::unexpected(win32_error(ERROR_FILE_EXISTS));
}

std::expected<void, int> write_and_close(HANDLE file, std::string_view bytes) {
  std::expected<void, int> result;
  while (!bytes.empty() && result) {
    DWORD written = 0;
    // WriteFile counts in a 32-bit DWORD, so large input goes in pieces of at most 1 GiB: 2.5 GiB
    // takes writes of 1, 1 and 0.5.
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    if (WriteFile(file, bytes.data(), chunk, &written, nullptr))
      bytes.remove_prefix(written);
    else
      result = last_error();
  }
  // Closed on failure too, but an earlier write error is kept over one from closing.
  if (!CloseHandle(file) && result) result = last_error();
  return result;
}

}  // namespace

std::expected<void, int> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  auto created = create_partial(target);
  if (!created) return std::unexpected(created.error());
  const auto& [file, partial] = *created;
  auto written = write_and_close(file, bytes);
  // The file was opened with no sharing, so this move needs its handle closed first.
  if (written && !MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    written = last_error();
  if (!written) DeleteFileW(partial.c_str());
  return written;
}

}  // namespace velmora
