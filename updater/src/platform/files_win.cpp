// The bundle code's file calls on Windows. Paths arrive as UTF-8 and are widened explicitly.
// Inside the work folder every step is opened relative to its parent's handle (the native
// NtCreateFile can do that; the Win32 calls cannot), and reparse points (symbolic links,
// junctions) are opened as themselves and refused, so nothing planted there can redirect a write.
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/win_handle.hpp"

namespace velmora::files {
namespace {

HANDLE handle_of(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

UniqueFd owned(HANDLE handle) {
  return UniqueFd(handle == INVALID_HANDLE_VALUE ? no_handle : reinterpret_cast<Handle>(handle));
}

constexpr NTSTATUS status_file_is_a_directory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS status_object_name_collision = static_cast<NTSTATUS>(0xC0000035);

std::unexpected<int> from_status(NTSTATUS status) {
  // The same "is a directory" and "exists" as on the other systems: the callers act on them.
  if (status == status_file_is_a_directory) return std::unexpected(EISDIR);
  if (status == status_object_name_collision) return std::unexpected(EEXIST);
  return std::unexpected(win32_error(RtlNtStatusToDosError(status)));
}

struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The user this process runs as, and the owner it gives new objects (the Administrators group
// for an elevated administrator); either may own a folder that this user made.
struct TokenSids {
  std::vector<BYTE> user;
  std::vector<BYTE> owner;
};

std::expected<std::vector<BYTE>, int> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return last_error();
  std::vector<BYTE> bytes(size);
  if (!GetTokenInformation(token, kind, bytes.data(), size, &size)) return last_error();
  return bytes;
}

std::expected<TokenSids, int> token_sids() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return last_error();
  const UniqueHandle closer(token);
  auto user = token_information(token, TokenUser);
  if (!user) return std::unexpected(user.error());
  auto owner = token_information(token, TokenOwner);
  if (!owner) return std::unexpected(owner.error());
  const auto copy = [](PSID sid) {
    const auto* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
  };
  return TokenSids{copy(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid),
                   copy(reinterpret_cast<TOKEN_OWNER*>(owner->data())->Owner)};
}

// A security descriptor that gives this user alone full access, inherited by everything made
// inside; the inheritance from the parent is cut off.
std::expected<std::unique_ptr<void, LocalFreeDeleter>, int> private_descriptor(const TokenSids& sids) {
  wchar_t* sid_text = nullptr;
  if (!ConvertSidToStringSidW(const_cast<BYTE*>(sids.user.data()), &sid_text)) return last_error();
  const std::unique_ptr<void, LocalFreeDeleter> sid_owner(sid_text);
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid_text) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return last_error();
  return std::unique_ptr<void, LocalFreeDeleter>(descriptor);
}

std::expected<BY_HANDLE_FILE_INFORMATION, int> information(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return last_error();
  return info;
}

// A folder handle that is a real folder, not a reparse point standing in for one.
std::expected<void, int> check_real_folder(HANDLE handle) {
  auto info = information(handle);
  if (!info) return std::unexpected(info.error());
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::unexpected(win32_error(ERROR_CANT_RESOLVE_FILENAME));
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(win32_error(ERROR_DIRECTORY));
  return {};
}

// One name inside a folder: no separators, no stream names ("a:b" would write a hidden stream
// of the file "a"), nothing that climbs.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

std::expected<UniqueFd, int> open_relative(Handle parent, const std::string& name, ACCESS_MASK access,
                                           ULONG disposition, ULONG options) {
  if (!is_plain_name(name)) return std::unexpected(win32_error(ERROR_INVALID_NAME));
  std::wstring wide = wide_from_utf8(name);
  if (wide.size() * sizeof(wchar_t) > 0xFFFE) return std::unexpected(win32_error(ERROR_FILENAME_EXCED_RANGE));
  UNICODE_STRING object_name{};
  object_name.Buffer = wide.data();
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, handle_of(parent), nullptr);
  IO_STATUS_BLOCK status_block{};
  HANDLE handle = INVALID_HANDLE_VALUE;
  const NTSTATUS status =
      NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &status_block, nullptr,
                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (!NT_SUCCESS(status)) return from_status(status);
  return owned(handle);
}

}  // namespace

void detail::close_handle(Handle handle) noexcept { CloseHandle(handle_of(handle)); }

std::expected<OpenedFile, int> open_for_reading(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(win32_error(ERROR_INVALID_NAME));
  // Opening folders too (backup semantics) lets a folder be told apart from a denied file.
  UniqueFd file =
      owned(CreateFileW(path_from_utf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return last_error();
  // A pipe, a console or a device (NUL, a COM port) is no archive, and reading it could wait.
  if (GetFileType(handle_of(file.get())) != FILE_TYPE_DISK) return std::unexpected(not_a_regular_file);
  auto info = information(handle_of(file.get()));
  if (!info) return std::unexpected(info.error());
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::unexpected(EISDIR);
  const std::uint64_t size = (static_cast<std::uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
  return OpenedFile{std::move(file), size};
}

std::expected<std::size_t, int> read_at(Handle file, std::uint64_t offset, void* out, std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD read = 0;
  if (!ReadFile(handle_of(file), out, wanted, &read, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return last_error();
  }
  return static_cast<std::size_t>(read);
}

std::expected<std::uint64_t, int> file_size(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return last_error();
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::filesystem::path work_root() {
  // The user's own temporary folder (TMP, then TEMP, then the profile's), so one name will do.
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  const std::filesystem::path temp =
      length > 0 && length <= MAX_PATH ? std::filesystem::path(std::wstring(buffer, length)) : L"C:\\Windows\\Temp";
  return temp / L"velmora-updater";
}

std::expected<void, int> make_private_folder(const std::filesystem::path& path) {
  auto sids = token_sids();
  if (!sids) return std::unexpected(sids.error());
  auto descriptor = private_descriptor(*sids);
  if (!descriptor) return std::unexpected(descriptor.error());
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  if (!CreateDirectoryW(path.c_str(), &security) && GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
  // Whatever is there now, made by us or found, must be a real folder that this user owns.
  auto folder = open_folder(path);
  if (!folder) return std::unexpected(folder.error());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR found = nullptr;
  const DWORD rc = GetSecurityInfo(handle_of(folder->get()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, nullptr, nullptr, &found);
  if (rc != ERROR_SUCCESS) return std::unexpected(win32_error(rc));
  const std::unique_ptr<void, LocalFreeDeleter> found_owner(found);
  if (owner == nullptr || (!EqualSid(owner, sids->user.data()) && !EqualSid(owner, sids->owner.data())))
    return std::unexpected(win32_error(ERROR_ACCESS_DENIED));
  return {};
}

std::expected<UniqueFd, int> open_folder(const std::filesystem::path& path) {
  UniqueFd folder =
      owned(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.valid()) return last_error();
  if (auto real = check_real_folder(handle_of(folder.get())); !real) return std::unexpected(real.error());
  return folder;
}

std::expected<UniqueFd, int> create_new_folder(Handle parent, const std::string& name) {
  // FILE_CREATE fails when anything, a reparse point included, already has the name. The new
  // folder inherits the work root's private access list.
  return open_relative(parent, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_CREATE, FILE_DIRECTORY_FILE);
}

std::expected<UniqueFd, int> enter_folder(Handle parent, const std::string& name) {
  auto folder = open_relative(parent, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
  if (!folder) return folder;
  if (auto real = check_real_folder(handle_of(folder->get())); !real) return std::unexpected(real.error());
  return folder;
}

std::expected<UniqueFd, int> create_file(Handle folder, const std::string& name) {
  // Opened without truncating, so that a reparse point found there is refused untouched.
  auto file = open_relative(folder, name, GENERIC_WRITE, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE);
  if (!file) return file;
  auto info = information(handle_of(file->get()));
  if (!info) return std::unexpected(info.error());
  if ((info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::unexpected(win32_error(ERROR_CANT_RESOLVE_FILENAME));
  FILE_END_OF_FILE_INFO end{};
  if (!SetFileInformationByHandle(handle_of(file->get()), FileEndOfFileInfo, &end, sizeof end)) return last_error();
  return file;
}

std::expected<void, int> write_all(Handle file, const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle_of(file), data, chunk, &written, nullptr)) return last_error();
    data += written;
    size -= written;
  }
  return {};
}

std::expected<void, int> close(UniqueFd file) {
  if (!CloseHandle(handle_of(file.release()))) return last_error();
  return {};
}

}  // namespace velmora::files
