/*
 * Answers the path, argument and environment questions on Windows through the wide-character
 * system calls, converting to or from UTF-8 at the edges. The path conversions, the argument list
 * and the name given to the PATH search all go through the two text converters.
 * environment_variable feeds the PATH search and the state folder, and gives empty text alike for
 * a variable that is unset, empty or unreadable.
 */
#include <windows.h>
// windows.h first: shellapi needs its types.
#include <shellapi.h>

#include <cstdlib>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace velmora {

std::wstring wide_from_utf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The first call only measures, the second fills. Because the size is passed explicitly, the
  // input needs no terminating NUL and the count includes none.
  const int count = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), count);
  return wide;
}

std::string utf8_from_wide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), bytes, nullptr, nullptr);
  return text;
}

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(wide_from_utf8(utf8)); }

std::string utf8_from_path(const std::filesystem::path& path) { return utf8_from_wide(path.native()); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(utf8_from_wide(wide[i]));
  // The array and its strings are one allocation, so this single call frees both, and only after
  // every string has been copied out.
  LocalFree(wide);
  return arguments;
}

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::wstring name(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return std::unexpected(win32_error_text(GetLastError()));
    // A full buffer means the name may have been cut short.
    if (length < name.size()) {
      name.resize(length);
      return std::filesystem::path(name).parent_path();
    }
    // A cut name is reported only by a length equal to the buffer's, never by the size needed, so
    // the buffer doubles (260, 520, 1040) until the name fits with room to spare.
    name.resize(name.size() * 2);
  }
}

bool entry_exists(const std::filesystem::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_program_file(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  // The system's own test of an executable image; a text file named .exe fails it.
  DWORD kind = 0;
  return GetBinaryTypeW(path.c_str(), &kind) != 0;
}

namespace {

std::wstring environment_variable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  // The measuring call counts the terminating NUL, the filling call does not: for "C:\a" `size` is
  // 5 and `length` 4. If the variable grew between the calls, `length` is the new size needed, at
  // least `size`, and the result is empty rather than cut.
  value.resize(length < size ? length : 0);
  return value;
}

}  // namespace

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  std::filesystem::path file = path_from_utf8(name);
  // As the system's search does, a name without an extension is looked for as a program.
  if (!file.has_extension()) file += L".exe";
  const std::wstring path = environment_variable(L"PATH");
  std::wstring_view rest(path);
  while (!rest.empty()) {
    const auto semicolon = rest.find(L';');
    std::wstring_view dir = rest.substr(0, semicolon);
    // An entry may be written in quotes.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    const std::filesystem::path folder(dir);
    if (folder.is_absolute() && is_program_file(folder / file)) return folder / file;
    // The last entry has no semicolon after it, and npos + 1 would wrap to 0 and remove nothing.
    // After a trailing semicolon `rest` is empty instead, and the loop condition ends the search.
    if (semicolon == std::wstring_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

// Windows has no per-user programs folder that installers share.
std::optional<std::filesystem::path> find_user_program(std::string_view) { return std::nullopt; }

std::optional<std::filesystem::path> app_state_dir() {
  const std::wstring local = environment_variable(L"LOCALAPPDATA");
  if (local.empty()) return std::nullopt;
  return std::filesystem::path(local) / L"Velmora Updater";
}

}  // namespace velmora
