#pragma once
// The question before closing during work, as a system box modal to the window: "Close anyway"
// or, the default and what Escape gives, keeping the window. True for closing. dialog_plugin.cpp.

#include <windows.h>

#include "host/host.hpp"

namespace velmora::host::win {

bool ask_close_anyway(HWND parent, const CloseGuard& guard);

}  // namespace velmora::host::win
