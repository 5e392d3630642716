#pragma once
// Notifications on Windows: an information balloon of the window's icon in the notification
// area (shown as a toast on Windows 10 and 11). The icon is there only while the balloon is:
// it goes when the balloon times out, is clicked or closed, or with the window. Window thread
// only.

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "host/host.hpp"

namespace velmora::host::win {

// The notices of the window's icon come as this message.
inline constexpr UINT notify_icon_message = WM_APP + 3;

// How the notification area is reached: Shell_NotifyIconW for the app; tests record the calls.
using NotifyShell = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;

using Notifier = decltype(DesktopServices::notify);
// Shows notifications through `shell`, one balloon at a time.
Notifier balloon_notifier(NotifyShell shell);

// The desktop's parts on Windows, with notifications through `shell`. desktop_services.cpp.
DesktopServices desktop_services(NotifyShell shell);

}  // namespace velmora::host::win
