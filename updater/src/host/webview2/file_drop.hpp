#pragma once
// File drag-and-drop on the window, as OLE delivers it, handed to the host's DropEvents.
// Dragged files never reach the webview, which would otherwise open a dropped file in place of
// the page. Window thread only.

#include <oleidl.h>

#include <string>
#include <vector>

#include "host/drop_events.hpp"
#include "host/webview2/com.hpp"

namespace velmora::host::win {

// The paths of the files a drag carries (CF_HDROP), as UTF-8; empty when it carries none.
std::vector<std::string> dropped_paths(IDataObject* data);

class FileDropTarget final : public Unknown<IDropTarget> {
 public:
  // `events` outlives the target's registration on the window.
  explicit FileDropTarget(DropEvents& events) : Unknown(IID_IDropTarget), events_(events) {}

  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragOver(DWORD keys, POINTL point, DWORD* effect) override;
  HRESULT STDMETHODCALLTYPE DragLeave() override;
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) override;

 private:
  DropEvents& events_;
};

// Takes over drops on the window and on every window inside it (the webview's own among them).
void register_file_drop(HWND window, IDropTarget* target);
void revoke_file_drop(HWND window);

}  // namespace velmora::host::win
