// The desktop's own parts on Windows: the system's save dialog, the clipboard, the window's
// focus and notifications (notification.cpp).
#include <shobjidl.h>

#include <cstring>

#include "host/host.hpp"
#include "host/webview2/com.hpp"
#include "host/webview2/notification.hpp"

namespace velmora::host {
namespace {

using SaveDone = std::function<void(std::optional<std::string>)>;
using win::Com;
using win::wide;

// Modal to the window; the bridge calls it outside the webview's callbacks, so the dialog's own
// message loop is safe.
void ask_save_path(HostWindow& window, const std::string& suggested_name, SaveDone done) {
  Com<IFileSaveDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                              reinterpret_cast<void**>(dialog.put())))) {
    return done(std::nullopt);
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST);
  const COMDLG_FILTERSPEC text{L"Text files", L"*.txt"};
  dialog->SetFileTypes(1, &text);
  dialog->SetDefaultExtension(L"txt");
  dialog->SetTitle(L"Save log");
  if (!suggested_name.empty()) dialog->SetFileName(wide(suggested_name).c_str());
  if (FAILED(dialog->Show(static_cast<HWND>(window.native_window())))) return done(std::nullopt);
  Com<IShellItem> item;
  LPWSTR path = nullptr;
  if (FAILED(dialog->GetResult(item.put())) || !item || FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)))
    return done(std::nullopt);
  done(win::take_co_string(path));
}

std::expected<void, std::string> copy_text(HostWindow& window, const std::string& text) {
  // The clipboard takes text with CR LF line ends.
  std::wstring lines;
  for (const wchar_t c : wide(text)) {
    if (c == L'\n' && (lines.empty() || lines.back() != L'\r')) lines.push_back(L'\r');
    lines.push_back(c);
  }
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (lines.size() + 1) * sizeof(wchar_t));
  if (memory == nullptr) return std::unexpected("cannot copy: out of memory");
  void* bytes = GlobalLock(memory);
  std::memcpy(bytes, lines.c_str(), (lines.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(memory);
  if (!OpenClipboard(static_cast<HWND>(window.native_window()))) {
    GlobalFree(memory);
    return std::unexpected("cannot copy: the clipboard is in use");
  }
  EmptyClipboard();
  const bool placed = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
  CloseClipboard();
  if (!placed) {
    GlobalFree(memory);
    return std::unexpected("cannot copy: the clipboard refused the text");
  }
  return {};  // the clipboard owns the memory now
}

bool window_focused(HostWindow& window) { return GetForegroundWindow() == window.native_window(); }

}  // namespace

namespace win {

DesktopServices desktop_services(NotifyShell shell) {
  return {ask_save_path, copy_text, window_focused, balloon_notifier(std::move(shell))};
}

}  // namespace win

DesktopServices system_desktop_services() { return win::desktop_services(Shell_NotifyIconW); }

}  // namespace velmora::host
