#pragma once
// Reads a message box of another thread or process through the window tree (no screenshots):
// its title and the texts of its controls, and presses its OK button.

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

struct BoxSeen {
  HWND box = nullptr;
  std::wstring title;
  std::vector<std::wstring> texts;  // every child control's text, in window order
};

inline std::wstring text_of(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Waits for a dialog box (window class "#32770") of the process to show.
inline std::optional<BoxSeen> wait_for_box(DWORD process, std::chrono::milliseconds timeout) {
  struct Search {
    DWORD process;
    HWND found = nullptr;
  } search{process};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!search.found && std::chrono::steady_clock::now() < deadline) {
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          auto* s = reinterpret_cast<Search*>(data);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          wchar_t cls[64] = {};
          GetClassNameW(window, cls, 64);
          if (owner != s->process || std::wstring(cls) != L"#32770" || !IsWindowVisible(window)) return TRUE;
          s->found = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (!search.found) Sleep(50);
  }
  if (!search.found) return std::nullopt;
  BoxSeen seen{search.found, text_of(search.found), {}};
  EnumChildWindows(
      search.found,
      [](HWND child, LPARAM data) -> BOOL {
        reinterpret_cast<std::vector<std::wstring>*>(data)->push_back(text_of(child));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen.texts));
  return seen;
}

// Presses the box's OK button as a user would.
inline void press_ok(HWND box) {
  HWND ok = GetDlgItem(box, IDOK);
  if (ok) {
    SendMessageW(ok, BM_CLICK, 0, 0);
  } else {
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
}

}  // namespace velmora::testing
