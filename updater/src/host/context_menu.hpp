#pragma once
// The webview's context menu keeps editing items only; every other item would navigate, open a
// window, save, print or show the browser underneath. Pure; thread-safe.

#include <string_view>

namespace velmora::host {

// Whether the item of that name stays. Names as WebView2 gives them ("copy", "selectAll");
// the GTK host names WebKit's stock actions the same way.
bool keep_context_menu_item(std::string_view name);

}  // namespace velmora::host
