// The desktop's own parts on GTK: the file chooser in save mode, the clipboard, the window's
// focus, and notifications through the session bus's notification service.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "build_info.hpp"
#include "host/host.hpp"

namespace velmora::host {
namespace {

using SaveDone = std::function<void(std::optional<std::string>)>;

void ask_save_path(HostWindow& window, const std::string& suggested_name, SaveDone done) {
  auto* parent = static_cast<GtkWindow*>(window.native_window());
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Save log", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  GtkFileFilter* text = gtk_file_filter_new();
  gtk_file_filter_set_name(text, "Text files");
  gtk_file_filter_add_mime_type(text, "text/plain");
  gtk_file_chooser_add_filter(chooser, text);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            path = name;
            g_free(name);
          }
        }
        // Destroyed first: the answer may open another dialog.
        gtk_widget_destroy(GTK_WIDGET(d));
        (*static_cast<SaveDone*>(data))(std::move(path));
      }),
      new SaveDone(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<SaveDone*>(data); },
      GConnectFlags{});
  gtk_widget_show(dialog);
}

std::expected<void, std::string> copy_text(HostWindow&, const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::unexpected("no clipboard");
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);  // stays available after the app has quit
  return {};
}

bool window_focused(HostWindow& window) {
  auto* toplevel = static_cast<GtkWindow*>(window.native_window());
  return toplevel && gtk_window_is_active(toplevel);
}

// The desktop's notification service; the call is not waited for, and a desktop without one
// simply shows nothing.
std::expected<void, std::string> notify(HostWindow&, const std::string& title, const std::string& body) {
  // Without a session (a bare X server, a test run), GLib would start a bus of its own for
  // this one message; there is no one to see it.
  const gchar* runtime = g_getenv("XDG_RUNTIME_DIR");
  gchar* user_bus = runtime ? g_build_filename(runtime, "bus", nullptr) : nullptr;
  const bool has_session =
      g_getenv("DBUS_SESSION_BUS_ADDRESS") || (user_bus && g_file_test(user_bus, G_FILE_TEST_EXISTS));
  g_free(user_bus);
  if (!has_session) return std::unexpected("cannot notify: no desktop session bus");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return std::unexpected("cannot notify: " + text);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(VELMORA_APP_ID));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Velmora Updater", 0u, VELMORA_APP_ID, title.c_str(), body.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      // The connection is held until the call is through: dropped earlier, the
      // message may never leave.
      [](GObject* connection, GAsyncResult* result, gpointer) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, nullptr);
        if (reply) g_variant_unref(reply);
        g_object_unref(connection);
      },
      nullptr);
  return {};
}

}  // namespace

DesktopServices system_desktop_services() { return {ask_save_path, copy_text, window_focused, notify}; }

}  // namespace velmora::host
