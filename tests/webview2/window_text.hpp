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

// The box's button with this text, or null.
inline HWND button_named(HWND box, const std::wstring& text) {
  struct Search {
    const std::wstring& text;
    HWND found = nullptr;
  } search{text};
  EnumChildWindows(
      box,
      [](HWND child, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        wchar_t cls[32] = {};
        GetClassNameW(child, cls, 32);
        if (std::wstring(cls) != L"Button" || text_of(child) != s->text) return TRUE;
        s->found = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The text of the button Enter presses.
inline std::wstring default_button_text(HWND box) {
  const LRESULT id = SendMessageW(box, DM_GETDEFID, 0, 0);
  if (HIWORD(id) != DC_HASDEFID) return {};
  return text_of(GetDlgItem(box, LOWORD(id)));
}

// Presses the button with this text as a user would; false when there is none.
inline bool press(HWND box, const std::wstring& text) {
  HWND button = button_named(box, text);
  if (button) SendMessageW(button, BM_CLICK, 0, 0);
  return button != nullptr;
}

// Waits until the window is gone.
inline bool wait_gone(HWND window, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (IsWindow(window) && std::chrono::steady_clock::now() < deadline) Sleep(20);
  return !IsWindow(window);
}

}  // namespace velmora::testing
