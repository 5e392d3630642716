// The file dialog plug-in on Windows: the system's file-open dialog, message and confirmation
// boxes, and system boxes for the page's own alert() and confirm(). Every dialog is modal to
// the window; the bridge calls it outside the webview's callbacks, so its message loop is safe.
#include <shobjidl.h>

#include <vector>

#include "WebView2.h"
#include "host/dialogs.hpp"
#include "host/webview2/com.hpp"
#include "host/webview2/dialogs.hpp"

namespace velmora::host {
namespace {

using win::Com;
using win::wide;

// "Firmware" with ["zip"] becomes the filter "*.zip"; Windows matches it in any letter case.
struct Filters {
  std::vector<std::wstring> names, specs;
  std::vector<COMDLG_FILTERSPEC> items;
};

Filters filters_of(const OpenRequest& request) {
  Filters out;
  for (const FileFilter& filter : request.filters) {
    std::wstring spec;
    for (const auto& ext : filter.extensions) spec += (spec.empty() ? L"*." : L";*.") + wide(ext);
    out.names.push_back(wide(filter.name));
    out.specs.push_back(spec);
  }
  for (std::size_t i = 0; i < out.names.size(); ++i) out.items.push_back({out.names[i].c_str(), out.specs[i].c_str()});
  return out;
}

std::string item_path(IShellItem* item) {
  LPWSTR path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) return {};
  return win::take_co_string(path);
}

DialogBackend::Chosen open_file(HWND parent, const OpenRequest& request) {
  Com<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                              reinterpret_cast<void**>(dialog.put())))) {
    return std::unexpected("cannot open the file dialog");
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST;
  if (request.multiple) options |= FOS_ALLOWMULTISELECT;
  if (request.directory) options |= FOS_PICKFOLDERS;
  dialog->SetOptions(options);
  const Filters filters = filters_of(request);
  if (!filters.items.empty()) dialog->SetFileTypes(static_cast<UINT>(filters.items.size()), filters.items.data());
  if (!request.title.empty()) dialog->SetTitle(wide(request.title).c_str());
  // The folder of the last bundle chosen; before any, Windows opens where this app last chose.
  if (!request.folder.empty()) {
    Com<IShellItem> folder;
    if (SUCCEEDED(SHCreateItemFromParsingName(wide(request.folder).c_str(), nullptr, IID_IShellItem,
                                              reinterpret_cast<void**>(folder.put()))) &&
        folder)
      dialog->SetFolder(folder.get());
  }
  const HRESULT shown = dialog->Show(parent);
  std::vector<std::string> paths;
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return paths;
  if (FAILED(shown)) return std::unexpected("the file dialog failed");
  Com<IShellItemArray> items;
  if (FAILED(dialog->GetResults(items.put())) || !items) return paths;
  DWORD count = 0;
  items->GetCount(&count);
  for (DWORD i = 0; i < count; ++i) {
    Com<IShellItem> item;
    if (SUCCEEDED(items->GetItemAt(i, item.put())) && item) paths.push_back(item_path(item.get()));
  }
  return paths;
}

UINT icon_for(MessageKind kind) {
  if (kind == MessageKind::warning) return MB_ICONWARNING;
  if (kind == MessageKind::error) return MB_ICONERROR;
  return MB_ICONINFORMATION;
}

UINT buttons_of(Buttons buttons) {
  if (buttons == Buttons::yes_no) return MB_YESNO;
  if (buttons == Buttons::ok_cancel) return MB_OKCANCEL;
  return MB_OK;
}

std::wstring window_title(HWND window) {
  std::wstring title(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  title.resize(static_cast<std::size_t>(GetWindowTextW(window, title.data(), static_cast<int>(title.size()))));
  return title;
}

// The page's alert() and confirm() as system boxes, answered after the box closes.
HRESULT on_script_dialog(HostWindow& window, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind{};
  args->get_Kind(&kind);
  if (kind != COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT && kind != COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM) return S_OK;
  LPWSTR raw = nullptr;
  args->get_Message(&raw);
  const std::wstring message = raw ? raw : L"";
  CoTaskMemFree(raw);
  Com<ICoreWebView2Deferral> deferral;
  args->GetDeferral(deferral.put());
  Com<ICoreWebView2ScriptDialogOpeningEventArgs> held = Com<ICoreWebView2ScriptDialogOpeningEventArgs>::share(args);
  const bool confirm = kind == COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM;
  auto* parent = static_cast<HWND>(window.native_window());
  // The box runs its own message loop; it must not run inside the webview's callback.
  window.ui_thread().post([=] {
    const int pressed = MessageBoxW(parent, message.c_str(), window_title(parent).c_str(),
                                    confirm ? MB_OKCANCEL | MB_ICONQUESTION : MB_OK | MB_ICONINFORMATION);
    if (confirm && pressed == IDOK) held->Accept();
    if (deferral) deferral->Complete();
  });
  return S_OK;
}

class WinDialogs final : public DialogBackend {
 public:
  void attach(HostWindow& window) override {
    auto* webview = static_cast<ICoreWebView2*>(window.native_webview());
    if (!webview) return;
    Com<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webview->get_Settings(settings.put())) && settings)
      settings->put_AreDefaultScriptDialogsEnabled(FALSE);
    EventRegistrationToken token{};
    webview->add_ScriptDialogOpening(win::make_handler<ICoreWebView2ScriptDialogOpeningEventHandler>(
                                         IID_ICoreWebView2ScriptDialogOpeningEventHandler,
                                         [&window](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
                                           return on_script_dialog(window, args);
                                         })
                                         .get(),
                                     &token);
  }

  void open(HostWindow& window, const OpenRequest& request, std::function<void(Chosen)> done) override {
    done(open_file(static_cast<HWND>(window.native_window()), request));
  }

  void message(HostWindow& window, const MessageRequest& request, std::function<void(bool yes)> done) override {
    auto* parent = static_cast<HWND>(window.native_window());
    const std::wstring title = request.title.empty() ? window_title(parent) : wide(request.title);
    const int pressed = MessageBoxW(parent, wide(request.message).c_str(), title.c_str(),
                                    buttons_of(request.buttons) | icon_for(request.kind));
    done(pressed == IDYES || pressed == IDOK);
  }
};

// MessageBoxW names its buttons itself; this hook renames them as the box comes up.
struct Renaming {
  HHOOK hook = nullptr;
  std::wstring ok, cancel;
};
thread_local Renaming* renaming = nullptr;

LRESULT CALLBACK rename_buttons(int code, WPARAM wparam, LPARAM lparam) {
  Renaming* r = renaming;
  if (code == HCBT_ACTIVATE && r) {
    const auto box = reinterpret_cast<HWND>(wparam);
    SetDlgItemTextW(box, IDOK, r->ok.c_str());
    SetDlgItemTextW(box, IDCANCEL, r->cancel.c_str());
    // Enter presses Cancel too: not every system's box takes MB_DEFBUTTON2 as the default.
    SendMessageW(box, DM_SETDEFID, IDCANCEL, 0);
    UnhookWindowsHookEx(r->hook);
    renaming = nullptr;
  }
  return r ? CallNextHookEx(r->hook, code, wparam, lparam) : 0;
}

}  // namespace

namespace win {

bool ask_close_anyway(HWND parent, const CloseGuard& guard) {
  Renaming names{nullptr, wide(guard.close_label), wide(guard.keep_label)};
  names.hook = SetWindowsHookExW(WH_CBT, rename_buttons, nullptr, GetCurrentThreadId());
  renaming = names.hook ? &names : nullptr;
  // Cancel is the default and what Escape and the box's close button give: the window stays.
  const int pressed = MessageBoxW(parent, wide(guard.question).c_str(), window_title(parent).c_str(),
                                  MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2);
  if (renaming == &names) {
    UnhookWindowsHookEx(names.hook);
    renaming = nullptr;
  }
  return pressed == IDOK;
}

}  // namespace win

std::unique_ptr<Plugin> make_dialog_plugin() { return make_dialog_plugin(std::make_unique<WinDialogs>()); }

}  // namespace velmora::host
