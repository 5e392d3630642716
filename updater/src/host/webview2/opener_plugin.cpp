// The system's default handler for links on Windows.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "host/host.hpp"
#include "host/webview2/com.hpp"
#include "host/webview2/runtime.hpp"

namespace velmora::host {

LinkLauncher system_link_launcher() {
  return [](const std::string& url) -> std::expected<void, std::string> {
    // The address goes to the shell as the thing to open, never as a program's arguments.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", win::wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return {};
    return std::unexpected(win::hresult_text(HRESULT_FROM_WIN32(GetLastError())));
  };
}

}  // namespace velmora::host
