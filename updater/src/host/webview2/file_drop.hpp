#pragma once
// File drag-and-drop on the window, reported to the page as "enter" (with the dragged paths),
// "over", "drop" (with the dropped paths) and "leave", as on every host. Dragged files never
// reach the webview, which would otherwise open a dropped file in place of the page.
// Window thread only.

#include <oleidl.h>

#include <functional>
#include <string>
#include <vector>

#include "host/webview2/com.hpp"

namespace velmora::host::win {

// The paths of the files a drag carries (CF_HDROP), as UTF-8; empty when it carries none.
std::vector<std::string> dropped_paths(IDataObject* data);

class FileDropTarget final : public Unknown<IDropTarget> {
 public:
  using Notify = std::function<void(std::string payload_json)>;
  explicit FileDropTarget(Notify notify) : Unknown(IID_IDropTarget), notify_(std::move(notify)) {}

  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragOver(DWORD keys, POINTL point, DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragLeave() override;
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) override;

 private:
  Notify notify_;
  bool files_ = false;  // the drag under way carries files
};

// Takes over drops on the window and on every window inside it (the webview's own among them).
void register_file_drop(HWND window, IDropTarget* target);
void revoke_file_drop(HWND window);

}  // namespace velmora::host::win
