#include "host/webview2/file_drop.hpp"

#include <ole2.h>
#include <shellapi.h>

#include <nlohmann/json.hpp>

namespace velmora::host::win {
namespace {

std::string payload(const char* type, const std::vector<std::string>* paths) {
  nlohmann::ordered_json value = {{"type", type}};
  if (paths) value["paths"] = *paths;
  return value.dump();
}

BOOL CALLBACK register_child(HWND child, LPARAM target) {
  RevokeDragDrop(child);
  RegisterDragDrop(child, reinterpret_cast<IDropTarget*>(target));
  return TRUE;
}

BOOL CALLBACK revoke_child(HWND child, LPARAM) {
  RevokeDragDrop(child);
  return TRUE;
}

}  // namespace

std::vector<std::string> dropped_paths(IDataObject* data) {
  std::vector<std::string> paths;
  if (!data) return paths;
  FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  if (FAILED(data->GetData(&format, &medium))) return paths;
  if (auto drop = static_cast<HDROP>(GlobalLock(medium.hGlobal))) {
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
      std::wstring path(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
      path.resize(DragQueryFileW(drop, i, path.data(), static_cast<UINT>(path.size())));
      paths.push_back(narrow(path));
    }
    GlobalUnlock(medium.hGlobal);
  }
  ReleaseStgMedium(&medium);
  return paths;
}

HRESULT FileDropTarget::DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) {
  const auto paths = dropped_paths(data);
  files_ = !paths.empty();
  if (effect) *effect = files_ ? DROPEFFECT_COPY : DROPEFFECT_NONE;
  if (files_) notify_(payload("enter", &paths));
  return S_OK;
}

HRESULT FileDropTarget::DragOver(DWORD, POINTL, DWORD* effect) {
  if (effect) *effect = files_ ? DROPEFFECT_COPY : DROPEFFECT_NONE;
  if (files_) notify_(payload("over", nullptr));
  return S_OK;
}

HRESULT FileDropTarget::DragLeave() {
  if (files_) notify_(payload("leave", nullptr));
  files_ = false;
  return S_OK;
}

HRESULT FileDropTarget::Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) {
  const auto paths = dropped_paths(data);
  if (effect) *effect = paths.empty() ? DROPEFFECT_NONE : DROPEFFECT_COPY;
  if (!paths.empty()) notify_(payload("drop", &paths));
  files_ = false;
  return S_OK;
}

void register_file_drop(HWND window, IDropTarget* target) {
  RevokeDragDrop(window);
  RegisterDragDrop(window, target);
  EnumChildWindows(window, register_child, reinterpret_cast<LPARAM>(target));
}

void revoke_file_drop(HWND window) {
  EnumChildWindows(window, revoke_child, 0);
  RevokeDragDrop(window);
}

}  // namespace velmora::host::win
