#pragma once
// Windows only: an owned HANDLE, and the last Win32 error as this code's error number. The
// platform's Windows sources share them.

#include <windows.h>

#include <expected>
#include <utility>

#include "platform/os_error.hpp"

namespace velmora {

// An owned handle, closed when destroyed; INVALID_HANDLE_VALUE is held as no handle.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// The calling thread's last Win32 error, wrapped by win32_error().
inline std::unexpected<int> last_error() { return std::unexpected(win32_error(GetLastError())); }

}  // namespace velmora
