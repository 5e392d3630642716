#pragma once
// Where the running program lives, and where the system finds programs by name.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The folder that holds the running executable, or the system's description of why it cannot
// be told. Thread-safe.
std::expected<std::filesystem::path, std::string> executable_dir();

// True when the entry's attributes can be read: a file or a folder. Any failure counts as absent.
bool entry_exists(const std::filesystem::path& path);

// True for a regular file the system can start as a program: one this user may execute on
// POSIX systems, an executable image on Windows. Thread-safe.
bool is_program_file(const std::filesystem::path& path);

// The first program file of that name in the folders listed in PATH, by its full path; nothing
// when there is none. Entries that are not full paths (an empty one included) are passed over:
// they would make what runs depend on the current folder. Thread-safe while PATH is not changed.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

// The program file of that name in the user's own programs folder (~/.local/bin on Linux), where
// a per-user install puts its commands and which a desktop session often leaves off PATH; nothing
// when there is none or the system has no such folder.
std::optional<std::filesystem::path> find_user_program(std::string_view name);

// The folder where the app keeps what it must remember across starts (an unfinished flash):
// $XDG_STATE_HOME/velmora-updater or ~/.local/state/velmora-updater on Linux,
// %LOCALAPPDATA%\Velmora Updater on Windows. Not created here; nothing when it cannot be told.
std::optional<std::filesystem::path> app_state_dir();

// The characters that separate a path's components.
#ifdef _WIN32
inline constexpr std::string_view path_separators = "/\\";
#else
inline constexpr std::string_view path_separators = "/";
#endif

// A path from UTF-8 text and back. Use these, never path(std::string) or path.string(): on
// Windows those take the bytes in the system's code page. Ill-formed bytes become U+FFFD.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string utf8_from_path(const std::filesystem::path& path);

// This program's arguments as UTF-8 text, the program's own name first: main's own on POSIX
// systems; on Windows main's are in the system's code page, so they come from the wide command
// line instead.
std::vector<std::string> program_arguments(int argc, char** argv);

#ifdef _WIN32
std::wstring wide_from_utf8(std::string_view utf8);
std::string utf8_from_wide(std::wstring_view wide);
#endif

}  // namespace velmora
