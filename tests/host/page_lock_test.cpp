// The page is loaded once and stays: no reload or history step from the webview's own menu,
// keys or scripts, and a context menu with editing actions only.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "host/gtk/gtk_host.hpp"
#include "host_fixture.hpp"

namespace velmora::testing {
namespace {

// Presses and releases a key on the widget as the X server would deliver it.
void press_key(GtkWidget* widget, guint keyval, GdkModifierType modifiers) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // A key value can sit on several physical keys; the first one is used, or keycode 0 if the
  // keymap has none. The returned array belongs to the caller, hence the g_free, which accepts
  // null as well.
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  const guint16 keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops a reference to the event's window, so the event needs one of its own.
    // The widget must already be realized, or there is no window to take.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = modifiers;
    event->key.hardware_keycode = keycode;
    // An event made by hand has no device, so the seat's keyboard is set as its source.
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    // Hands the event straight to the widget, bypassing the display server's queue and the choice
    // of a focused window.
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
}

using json = nlohmann::json;

TEST(PageLock, ReloadKeysMenuActionsAndScriptsLeaveThePageAsItIs) {
  PageRun run;
  run.during = [](host::HostWindow& window) {
    // After the page has set its marker: the keys a user would press, then what the menu's
    // Reload, Back and Stop items do.
    g_timeout_add(
        200,
        [](gpointer view_ptr) -> gboolean {
          auto* view = static_cast<GtkWidget*>(view_ptr);
          // Focus goes to the web view first, so that it treats the keys as typed into the page.
          gtk_widget_grab_focus(view);
          press_key(view, GDK_KEY_F5, static_cast<GdkModifierType>(0));
          press_key(view, GDK_KEY_r, GDK_CONTROL_MASK);
          webkit_web_view_reload(WEBKIT_WEB_VIEW(view));
          webkit_web_view_reload_bypass_cache(WEBKIT_WEB_VIEW(view));
          webkit_web_view_go_back(WEBKIT_WEB_VIEW(view));
          return G_SOURCE_REMOVE;
        },
        window.native_webview());
  };
  // A reload would throw away the marker, the list of keys and this running script, so getting the
  // result back is itself part of the check. The script waits up to 100 times 30 ms for both keys,
  // gives the host's reload and back calls 300 ms to take effect, and only then tries
  // location.reload() and history.go(0).
  const json got = must_run(run, R"JS(
    window.marker = "kept";
    const keys = [];
    addEventListener("keydown", (e) => keys.push((e.ctrlKey ? "Ctrl+" : "") + e.key));
    const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    for (let i = 0; i < 100 && keys.length < 2; ++i) await wait(30);
    await wait(300);
    location.reload();
    history.go(0);
    await wait(300);
    return { marker: window.marker, keys, href: location.href };
  )JS");
  // The two recorded keys prove that the presses reached the page, so the kept marker can't be
  // down to keys that were never delivered.
  EXPECT_EQ(got, json::parse(R"({"marker":"kept","keys":["F5","Ctrl+r"],"href":"velmora://localhost/index.html"})"));
}

// Builds a menu like the one the web view would offer, with NO_ACTION standing for a separator.
// The caller owns the menu and has to unref it.
WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto action : actions) {
    webkit_context_menu_append(menu, action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                         ? webkit_context_menu_item_new_separator()
                                         : webkit_context_menu_item_new_from_stock_action(action));
  }
  return menu;
}

TEST(PageLock, TheContextMenuKeepsOnlyEditingActions) {
  constexpr auto separator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  struct Case {
    const char* name;
    std::vector<WebKitContextMenuAction> offered;
    // The expected actions in their order; an empty list also means that keep_editing_actions must
    // return false.
    std::vector<WebKitContextMenuAction> kept;
  } cases[] = {
      {"on the page",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, separator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
      {"on selected text",
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, separator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      {"in a text field",
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, separator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, separator,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      {"on a link",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebKitContextMenu* menu = menu_of(c.offered);
    // The menu is edited in place, and the result tells whether anything is left in it. For the
    // selected text case five items go in, Copy and Select All remain, and the result is true; on
    // a link nothing remains and it is false.
    EXPECT_EQ(host::detail::keep_editing_actions(menu), !c.kept.empty());
    std::vector<WebKitContextMenuAction> left;
    // The list still belongs to the menu, so it is walked but not freed. A separator reads back as
    // NO_ACTION, so one left behind would fail the comparison below.
    for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
      left.push_back(webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(node->data)));
    }
    EXPECT_EQ(left, c.kept);
    g_object_unref(menu);
  }
}

}  // namespace
}  // namespace velmora::testing
