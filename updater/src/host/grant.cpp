/*
 * Holds the fixed list of operations the page may call and the test applied to each request. A
 * request passes when three things hold together: the caller reports the app's own content, the
 * window label equals the grant's, and the operation is in the list. The list is a constant array
 * that the grant merely views, so a check allocates nothing and needs no lock.
 */
#include "host/grant.hpp"

#include <algorithm>
#include <string_view>

namespace velmora::host {
namespace {

using namespace std::string_view_literals;

// What the page in "main" may ask of the host, and nothing else.
constexpr std::string_view main_operations[] = {
    // application information
    "app|name"sv,
    "app|version"sv,
    "app|identifier"sv,
    "app|host_version"sv,
    "app|bundle_type"sv,
    "app|register_listener"sv,
    "app|remove_listener"sv,
    // events
    "event|emit"sv,
    "event|emit_to"sv,
    "event|listen"sv,
    "event|unlisten"sv,
    // images
    "image|new"sv,
    "image|from_bytes"sv,
    "image|from_path"sv,
    "image|rgba"sv,
    "image|size"sv,
    // menus
    "menu|new"sv,
    "menu|create_default"sv,
    "menu|append"sv,
    "menu|prepend"sv,
    "menu|insert"sv,
    "menu|remove"sv,
    "menu|remove_at"sv,
    "menu|get"sv,
    "menu|items"sv,
    "menu|popup"sv,
    "menu|text"sv,
    "menu|set_text"sv,
    "menu|set_icon"sv,
    "menu|is_checked"sv,
    "menu|set_checked"sv,
    "menu|is_enabled"sv,
    "menu|set_enabled"sv,
    "menu|set_accelerator"sv,
    "menu|set_as_app_menu"sv,
    "menu|set_as_window_menu"sv,
    "menu|set_as_help_menu"sv,
    "menu|set_as_windows_menu"sv,
    // paths
    "path|resolve_directory"sv,
    "path|resolve"sv,
    "path|normalize"sv,
    "path|join"sv,
    "path|dirname"sv,
    "path|extname"sv,
    "path|basename"sv,
    "path|is_absolute"sv,
    // resources
    "resources|close"sv,
    // tray icons
    "tray|new"sv,
    "tray|get_by_id"sv,
    "tray|remove_by_id"sv,
    "tray|set_icon"sv,
    "tray|set_icon_as_template"sv,
    "tray|set_menu"sv,
    "tray|set_tooltip"sv,
    "tray|set_title"sv,
    "tray|set_visible"sv,
    "tray|set_temp_dir_path"sv,
    "tray|set_show_menu_on_left_click"sv,
    // webviews
    "webview|list"sv,
    "webview|position"sv,
    "webview|size"sv,
    "webview|toggle_devtools"sv,
    // windows
    "window|list"sv,
    "window|current_monitor"sv,
    "window|primary_monitor"sv,
    "window|available_monitors"sv,
    "window|monitor_from_point"sv,
    "window|cursor_position"sv,
    "window|inner_position"sv,
    "window|outer_position"sv,
    "window|inner_size"sv,
    "window|outer_size"sv,
    "window|scale_factor"sv,
    "window|theme"sv,
    "window|title"sv,
    "window|is_always_on_top"sv,
    "window|is_closable"sv,
    "window|is_decorated"sv,
    "window|is_enabled"sv,
    "window|is_focused"sv,
    "window|is_fullscreen"sv,
    "window|is_maximizable"sv,
    "window|is_maximized"sv,
    "window|is_minimizable"sv,
    "window|is_minimized"sv,
    "window|is_resizable"sv,
    "window|is_visible"sv,
    "window|toggle_maximize"sv,
    // file dialogs
    "dialog|ask"sv,
    "dialog|confirm"sv,
    "dialog|message"sv,
    "dialog|open"sv,
    "dialog|save"sv,
    // link opener (open_url is further limited to web, mail and telephone addresses)
    "opener|open_url"sv,
    "opener|reveal_item_in_dir"sv,
    // the desktop: the log saved or copied for support, notifications, a bundle's size
    "desktop|save_text"sv,
    "desktop|copy_text"sv,
    "desktop|notify"sv,
    "desktop|file_size"sv,
};

}  // namespace

// The two cheap tests come first, so the linear search runs just for the bound window with its own
// content. Operations are compared as whole strings, without wildcards or prefixes: "menu|set"
// does not match "menu|set_text", and an operation missing from the list is refused. For instance,
// ("main", true, "dialog|open") passes on the main grant, while the same operation from a window
// labelled "other", or with own_content false, does not.
bool Grant::allows(std::string_view window_label, bool own_content, std::string_view operation) const {
  return own_content && window_label == window && std::ranges::find(operations, operation) != operations.end();
}

// One grant, built on first use and shared by all callers; C++ makes that initialisation
// thread-safe. Its views point to a string literal and a constexpr array, both of static storage,
// so they stay valid as long as the program runs.
const Grant& main_window_grant() {
  static const Grant grant{"main", main_operations};
  return grant;
}

}  // namespace velmora::host
