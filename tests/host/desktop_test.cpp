// The desktop plug-in in the real window: the log saved through the native save dialog, copied
// to the clipboard, and the notification at the end of a flash, sent to a stand-in for the
// desktop's notification service on a private session bus, only while the window is not focused.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "host_fixture.hpp"

namespace velmora::testing {
namespace {

using json = nlohmann::json;

// Calls `step` every 30 ms on the main loop until it returns true.
void every_30ms(std::function<bool()> step) {
  // The timeout outlives this call, so `step` is moved to the heap. GLib runs the last function
  // when the source is removed, which frees the copy whether the step finished or the source was
  // dropped earlier.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 30,
      [](gpointer data) -> gboolean {
        // True from the step means done and maps to removal, the reverse of GLib's own sense,
        // where TRUE keeps a timeout running.
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      new std::function<bool()>(std::move(step)),
      [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

// Finds the dialog the plug-in has opened by looking through the process's own windows. Gives null
// while none is up, so callers poll. The pointer is borrowed: GTK keeps the dialog.
GtkFileChooser* shown_save_dialog() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* t = toplevels; t; t = t->next) {
    // Hidden dialogs are skipped, so one that has been answered but not yet destroyed is not taken
    // for a new one.
    if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data)) &&
        gtk_file_chooser_get_action(GTK_FILE_CHOOSER(t->data)) == GTK_FILE_CHOOSER_ACTION_SAVE) {
      found = GTK_FILE_CHOOSER(t->data);
    }
  }
  // Frees the list cells alone; the windows in it are not owned by the list.
  g_list_free(toplevels);
  return found;
}

// Binary mode keeps "\r\n" and "\n" apart, which the byte comparison needs. A file that cannot be
// opened reads as empty text.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Desktop, SaveTextAsksWithTheSaveDialogAndWritesTheTextAsIsOrNothingWhenCancelled) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("velmora-save-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the old text is on disk before the
  // page runs.
  std::ofstream(folder / "old.txt") << "an older log that is much longer than the new one\n";
  std::vector<std::string> suggested;
  PageRun run;
  // This hook just installs the poller and returns. The dialog appears later, once the page's
  // script has asked for it, and the poller then plays the user from the same main loop.
  run.during = [&](host::HostWindow&) {
    // The user saves over an existing file (and confirms), then cancels the second dialog.
    every_30ms([&, first = static_cast<GtkFileChooser*>(nullptr)]() mutable {
      GtkFileChooser* chooser = shown_save_dialog();
      if (!chooser) return false;
      // First sight of the first dialog: note the suggested name, then point it at the existing
      // file. `first` is kept in the lambda, so later ticks can tell this dialog from the next.
      if (!first) {
        first = chooser;
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        suggested.emplace_back(name ? name : "");
        g_free(name);
        EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
        // With confirmation left on, accepting would open a further question that nobody here
        // answers.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);  // the user said yes
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        gtk_file_chooser_set_current_name(chooser, "old.txt");
        return false;
      }
      if (chooser == first) {
        // The chooser changes folder in the background; save once it is there.
        gchar* name = gtk_file_chooser_get_filename(chooser);
        // The name is null or still that of the former folder until the change is through.
        // Accepting too early would save somewhere else, so further ticks wait for the exact path.
        const bool ready = name && (folder / "old.txt") == name;
        g_free(name);
        if (ready)
          gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
        return false;
      }
      // A dialog other than the first is the second call's. Returning true ends the polling, so a
      // third dialog would stay open unanswered; the third call must be refused before it asks.
      gchar* name = gtk_file_chooser_get_current_name(chooser);
      suggested.emplace_back(name ? name : "");
      g_free(name);
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
      return true;
    });
  };
  // The raw string passes "\n", "\t" and "\r" on as escapes, which the page's JavaScript turns
  // into the real characters. The three calls run one after another, as each is awaited.
  const json got = must_run(run, R"JS(
    const text = "Velmora Updater 0.1.0 log\nPort: /dev/ttyACM0 — ü\n\n[info] one\n\ttwo\r\n";
    return [await settle(ipc.call("plugin:desktop|save_text", { text, suggestedName: "velmora-log.txt" })),
            await settle(ipc.call("plugin:desktop|save_text", { text, suggestedName: "again.txt" })),
            await settle(ipc.call("plugin:desktop|save_text", { suggestedName: "x.txt" }))];
  )JS");
  ASSERT_EQ(got.size(), 3u) << got.dump();
  EXPECT_EQ(got[0], (json{{"ok", true}, {"value", (folder / "old.txt").string()}}));
  // Cancelling is not an error: the call succeeds with null in place of a path.
  EXPECT_EQ(got[1], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(got[2], (json{{"ok", false}, {"value", "plugin:desktop|save_text: missing text"}}));
  // Two entries for three calls: the one without text opened no dialog.
  EXPECT_EQ(suggested, (std::vector<std::string>{"velmora-log.txt", "again.txt"}));
  // Tab and "\r\n" arrive unchanged, and nothing of the longer old log remains after them.
  EXPECT_EQ(read_all(folder / "old.txt"), "Velmora Updater 0.1.0 log\nPort: /dev/ttyACM0 — ü\n\n[info] one\n\ttwo\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "no partial file is left";
  std::filesystem::remove_all(folder);
}

// Uses /proc because creating a file there fails even for root, where a folder with its write
// permission removed would still accept the file.
TEST(Desktop, SaveTextIntoAFolderThatCannotBeWrittenIsRefusedWithTheReason) {
  PageRun run;
  run.during = [&](host::HostWindow&) {
    every_30ms([set = false]() mutable {
      GtkFileChooser* chooser = shown_save_dialog();
      if (!chooser) return false;
      // Folder and name are set once; setting them again on every tick would restart the change
      // that the following ticks wait for.
      if (!set) {
        gtk_file_chooser_set_current_folder(chooser, "/proc");
        gtk_file_chooser_set_current_name(chooser, "velmora-log.txt");
        set = true;
        return false;
      }
      gchar* name = gtk_file_chooser_get_filename(chooser);
      const bool ready = name && std::string("/proc/velmora-log.txt") == name;
      g_free(name);
      if (ready)
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
      // Ends the polling on the tick that accepts the dialog.
      return ready;
    });
  };
  const json got = must_run(run, R"JS(
    return await settle(ipc.call("plugin:desktop|save_text", { text: "x\n", suggestedName: "velmora-log.txt" }));
  )JS");
  EXPECT_EQ(got["ok"], false);
  // `rfind` with position 0 can match at the start alone, so this is a prefix test. The system's
  // reason follows and is left open.
  EXPECT_EQ(got["value"].get<std::string>().rfind("cannot write /proc/velmora-log.txt", 0), 0u) << got.dump();
}

TEST(Desktop, CopyTextPutsTheTextOnTheClipboardAndFileSizeGivesBytesOrNull) {
  const auto file = std::filesystem::temp_directory_path() / ("velmora-size-" + std::to_string(getpid()) + ".zip");
  std::ofstream(file) << std::string(12345, 'x');
  // The script is put together from two raw strings with the path between them. `dump` writes the
  // path as a quoted and escaped literal, so quotes or backslashes in it cannot break the script.
  const json got = must_run({}, R"JS(
    const copied = await ipc.call("plugin:desktop|copy_text", { text: "line one\nline two — ü\n" });
    return [copied, await ipc.call("plugin:desktop|file_size", { path: )JS" +
                                    json(file.string()).dump() + R"JS( }),
            await ipc.call("plugin:desktop|file_size", { path: "/no/such/bundle.zip" })];
  )JS");
  // Copying resolves to null, the existing file to its 12345 bytes and the missing one to null.
  EXPECT_EQ(got, json::parse("[null,12345,null]"));
  // Asks for the clipboard as another program would, running the main loop until the text comes.
  // The result is a new string that the caller frees.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_STREQ(text, "line one\nline two — ü\n");
  g_free(text);
  std::filesystem::remove(file);
}

// Stands in for the desktop's notification service on a bus of the test's own.
class FakeNotifications {
 public:
  // Starts a private bus, puts the Notify object on it, then claims the service's name. The object
  // comes before the name, so whoever can find the service can also call it.
  FakeNotifications() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    // The session bus of this process from now on; it also clears DISPLAY, which the window needs.
    const std::string display = g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "";
    // The display was copied into a string beforehand because the pointer from `g_getenv` need not
    // survive changes to the environment.
    g_test_dbus_up(bus_);
    g_setenv("DISPLAY", display.c_str(), TRUE);
    GError* error = nullptr;
    // A connection of the service's own, not the process's shared one. The message bus flag makes
    // it register with the bus, without which it could not ask for a name.
    connection_ =
        g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(bus_),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    EXPECT_NE(connection_, nullptr) << (error ? error->message : "");
    // The argument types must match what clients send. Counted from 0, the texts read below are 0
    // (app), 2 (icon), 3 (summary) and 4 (body); 1 is a number and is passed over.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"XML(
      <node><interface name="org.freedesktop.Notifications">
        <method name="Notify">
          <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
          <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
          <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
        </method>
      </interface></node>)XML",
                                                       nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          // "&s" lends pointers into `parameters` without copying; they hold during this call, and
          // `push_back` below copies the texts into strings.
          const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          g_variant_get_child(parameters, 0, "&s", &app);
          g_variant_get_child(parameters, 2, "&s", &icon);
          g_variant_get_child(parameters, 3, "&s", &summary);
          g_variant_get_child(parameters, 4, "&s", &body);
          static_cast<FakeNotifications*>(self)->received.push_back({app, icon, summary, body});
          // The sender may be waiting for a reply, so one is sent, with the single unsigned number
          // the interface declares. The value itself is not checked by these tests.
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
        },
        nullptr,
        nullptr,
        {}};
    // Calls are delivered through the main context of the thread that registers. So `received`
    // needs no lock, but nothing arrives unless that context runs.
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The registration holds its own reference to the interface description.
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    EXPECT_NE(owned, nullptr);
    if (owned) g_variant_unref(owned);
  }
  // The connection is released before the bus it belongs to is stopped.
  ~FakeNotifications() {
    if (connection_) g_object_unref(connection_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // Runs the main context until `count` notifications have come, or `limit` has passed.
  void wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Stops as soon as enough have come. To show that none come, wait for 1 with a short limit and
    // check that the list is still empty.
    while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
      // Does not block, so the deadline is looked at about every 10 ms even when nothing happens
      // on the bus.
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(10000);
    }
  }

  std::vector<std::vector<std::string>> received;  // app name, icon, summary, body

 private:
  GTestDBus* bus_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

// Makes `window` the focused one (there is no window manager under Xvfb, so GTK asks the X
// server directly), then goes on once GTK says so.
void focus_then(GtkWindow* window, GtkWindow* main_window, bool main_focused, std::function<void()> next) {
  gtk_window_present(window);
  every_30ms([main_window, main_focused, next = std::move(next), tries = 0]() mutable {
    // Watches the main window even when another one is presented, since its focus is what matters
    // to the notification. Gives up on the 100th unsuccessful tick, about 3 seconds at 30 ms each.
    if (static_cast<bool>(gtk_window_is_active(main_window)) != main_focused && ++tries < 100) return false;
    EXPECT_EQ(static_cast<bool>(gtk_window_is_active(main_window)), main_focused);
    // Runs after a timeout too: the expectation above has recorded the failure, and the page run
    // can still go on to its end.
    next();
    return true;
  });
}

constexpr const char* notify_script = R"JS(
  return await ipc.call("plugin:desktop|notify", { title: "Velmora Updater", body: "Flash complete." });
)JS";

TEST(Desktop, NotifyIsSentWhileTheWindowIsNotFocusedAndNothingWhenItIs) {
  // Made before either page run, so the private bus is already this process's session bus when the
  // notification is sent.
  FakeNotifications service;

  PageRun focused;
  focused.before = [](host::HostWindow& w, std::function<void()> next) {
    auto* main = static_cast<GtkWindow*>(w.native_window());
    focus_then(main, main, true, std::move(next));
  };
  // The call itself reports whether a notification was sent: false here, true in the second run.
  EXPECT_EQ(must_run(focused, notify_script), false);
  // A notification could still be on its way when the call answers, so allow a second for one that
  // should not come.
  service.wait_for(1, std::chrono::seconds(1));
  EXPECT_TRUE(service.received.empty()) << "sent while the window had the focus";

  // Kept outside the hook because the window must stay open, holding the focus, until the second
  // run is over.
  GtkWidget* other = nullptr;
  PageRun background;
  background.before = [&](host::HostWindow& w, std::function<void()> next) {
    auto* main = static_cast<GtkWindow*>(w.native_window());
    other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(other);
    focus_then(GTK_WINDOW(other), main, false, std::move(next));
  };
  EXPECT_EQ(must_run(background, notify_script), true);
  service.wait_for(1);
  // Exactly one over both runs, so this also catches a late one from the focused run. It is an
  // ASSERT because the next line reads the first element.
  ASSERT_EQ(service.received.size(), 1u);
  EXPECT_EQ(service.received[0],
            (std::vector<std::string>{"Velmora Updater", "com.velmora.flasher", "Velmora Updater", "Flash complete."}));
  if (other) gtk_widget_destroy(other);
}

}  // namespace
}  // namespace velmora::testing
