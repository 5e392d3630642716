// The file dialog plug-in on Windows: the system's file-open dialog, message and confirmation
// boxes, and system boxes for the page's own alert() and confirm(). Every dialog is modal to
// the window; the bridge calls it outside the webview's callbacks, so its message loop is safe.
#include <shobjidl.h>

#include <vector>

#include "WebView2.h"
#include "host/host.hpp"
#include "host/webview2/com.hpp"
#include "host/webview2/ui_queue.hpp"

namespace velmora::host {
namespace {

using json = nlohmann::json;
using win::Com;
using win::narrow;
using win::wide;

std::string text_arg(const json& args, const char* key) {
  const json value = args.is_object() ? args.value(key, json()) : json();
  return value.is_string() ? value.get<std::string>() : std::string();
}

// "Firmware" with ["zip"] becomes the filter "*.zip"; Windows matches it in any letter case.
struct Filters {
  std::vector<std::wstring> names, specs;
  std::vector<COMDLG_FILTERSPEC> items;
};

Filters read_filters(const json& args) {
  Filters out;
  const json filters = args.is_object() ? args.value("filters", json::array()) : json::array();
  if (!filters.is_array()) return out;
  for (const json& filter : filters) {
    if (!filter.is_object()) continue;
    std::wstring spec;
    for (const json& ext : filter.value("extensions", json::array())) {
      if (!ext.is_string()) continue;
      if (!spec.empty()) spec += L";";
      spec += L"*." + wide(ext.get<std::string>());
    }
    if (spec.empty()) continue;
    out.names.push_back(wide(text_arg(filter, "name")));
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

// The chosen path (or paths), null when cancelled.
std::expected<json, std::string> open_file(HWND parent, const json& args) {
  const bool multiple = args.is_object() && args.value("multiple", json()) == true;
  const bool directory = args.is_object() && args.value("directory", json()) == true;
  Com<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                              reinterpret_cast<void**>(dialog.put())))) {
    return std::unexpected("cannot open the file dialog");
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST;
  if (multiple) options |= FOS_ALLOWMULTISELECT;
  if (directory) options |= FOS_PICKFOLDERS;
  dialog->SetOptions(options);
  const Filters filters = read_filters(args);
  if (!filters.items.empty()) dialog->SetFileTypes(static_cast<UINT>(filters.items.size()), filters.items.data());
  if (const std::string title = text_arg(args, "title"); !title.empty()) dialog->SetTitle(wide(title).c_str());
  const HRESULT shown = dialog->Show(parent);
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return json(nullptr);
  if (FAILED(shown)) return std::unexpected("the file dialog failed");
  Com<IShellItemArray> items;
  if (FAILED(dialog->GetResults(items.put())) || !items) return json(nullptr);
  DWORD count = 0;
  items->GetCount(&count);
  json paths = json::array();
  for (DWORD i = 0; i < count; ++i) {
    Com<IShellItem> item;
    if (SUCCEEDED(items->GetItemAt(i, item.put())) && item) paths.push_back(item_path(item.get()));
  }
  if (multiple) return paths;
  return paths.empty() ? json(nullptr) : paths.front();
}

UINT icon_for(const json& args) {
  const std::string kind = text_arg(args, "kind");
  if (kind == "warning") return MB_ICONWARNING;
  if (kind == "error") return MB_ICONERROR;
  return MB_ICONINFORMATION;
}

std::wstring window_title(HWND window) {
  std::wstring title(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  title.resize(static_cast<std::size_t>(GetWindowTextW(window, title.data(), static_cast<int>(title.size()))));
  return title;
}

// The page's alert() and confirm() as system boxes, answered after the box closes.
HRESULT on_script_dialog(HWND parent, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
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
  // The box runs its own message loop; it must not run inside the webview's callback.
  auto* work = new std::function<void()>([=] {
    const int pressed = MessageBoxW(parent, message.c_str(), window_title(parent).c_str(),
                                    confirm ? MB_OKCANCEL | MB_ICONQUESTION : MB_OK | MB_ICONINFORMATION);
    if (confirm && pressed == IDOK) held->Accept();
    if (deferral) deferral->Complete();
  });
  if (!PostMessageW(parent, win::ui_call_message, 0, reinterpret_cast<LPARAM>(work))) delete work;
  return S_OK;
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view family() const override { return "dialog"; }

  void attach(HostWindow& window) override {
    auto* webview = static_cast<ICoreWebView2*>(window.native_webview());
    auto* parent = static_cast<HWND>(window.native_window());
    if (!webview) return;
    Com<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webview->get_Settings(settings.put())) && settings)
      settings->put_AreDefaultScriptDialogsEnabled(FALSE);
    EventRegistrationToken token{};
    webview->add_ScriptDialogOpening(win::make_handler<ICoreWebView2ScriptDialogOpeningEventHandler>(
                                         IID_ICoreWebView2ScriptDialogOpeningEventHandler,
                                         [parent](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
                                           return on_script_dialog(parent, args);
                                         })
                                         .get(),
                                     &token);
  }

  bool handle(HostWindow& window, std::string_view operation, const json& args, AnswerFn& answer) override {
    auto* parent = static_cast<HWND>(window.native_window());
    if (operation == "open") {
      auto chosen = open_file(parent, args);
      answer(chosen ? CallAnswer{true, chosen->dump()} : rejection("plugin:dialog|open: " + chosen.error()));
      return true;
    }
    if (operation != "message" && operation != "ask" && operation != "confirm") return false;
    const UINT buttons = operation == "message" ? MB_OK : operation == "ask" ? MB_YESNO : MB_OKCANCEL;
    std::wstring title = wide(text_arg(args, "title"));
    if (title.empty()) title = window_title(parent);
    const int pressed =
        MessageBoxW(parent, wide(text_arg(args, "message")).c_str(), title.c_str(), buttons | icon_for(args));
    if (buttons == MB_OK) {
      answer({true, "null"});
    } else {
      answer({true, pressed == IDYES || pressed == IDOK ? "true" : "false"});
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace velmora::host
