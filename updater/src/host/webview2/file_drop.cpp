/*
 * Turns OLE drags over a window into calls on DropEvents: entering and dropping read the file
 * paths out of the data object, while moving and leaving pass on just the event. The answer from
 * DropEvents picks the copy or the no-drop effect OLE shows. Registration reaches the window and
 * the child windows that exist at that moment, so a child created later needs another call.
 */
#include "host/webview2/file_drop.hpp"

#include <ole2.h>
#include <shellapi.h>

namespace velmora::host::win {
namespace {

// RegisterDragDrop refuses a window that already has a target, so the old one is revoked first.
// TRUE keeps the enumeration going.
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
      // The first call gives the length without the terminating null: "C:\a.zip" gives 8, so the
      // buffer takes 9 and is cut back to the 8 copied.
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
  const bool files = events_.enter(dropped_paths(data));
  if (effect) *effect = files ? DROPEFFECT_COPY : DROPEFFECT_NONE;
  return S_OK;
}

HRESULT FileDropTarget::DragOver(DWORD, POINTL, DWORD* effect) {
  const bool files = events_.over();
  if (effect) *effect = files ? DROPEFFECT_COPY : DROPEFFECT_NONE;
  return S_OK;
}

HRESULT FileDropTarget::DragLeave() {
  events_.leave();
  return S_OK;
}

HRESULT FileDropTarget::Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) {
  const bool files = events_.drop(dropped_paths(data));
  if (effect) *effect = files ? DROPEFFECT_COPY : DROPEFFECT_NONE;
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
