// The file dialog plug-in: the native file-open dialog, message and confirmation boxes, and
// native boxes for the page's own alert() and confirm(). All dialogs are modal and answer
// when the user closes them, without blocking the event loop meanwhile.
#include <webkit2/webkit2.h>

#include "host/dialogs.hpp"
#include "host/gtk/gtk_host.hpp"

namespace velmora::host {
namespace {

using Response = std::function<void(GtkDialog*, int response)>;

// The callback runs while the dialog still exists, because open_file reads the chosen names from
// it. Destroying the dialog then drops the signal connection, which frees the Response.
void on_response(GtkDialog* dialog, int response, gpointer done) {
  (*static_cast<Response*>(done))(dialog, response);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Returns at once; the answer comes later through the response signal. The heap copy of `done`
// belongs to the connection and is deleted by its destroy notifier, so callers free nothing.
void show_modal(GtkWidget* dialog, GtkWindow* parent, Response done) {
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response), new Response(std::move(done)),
      [](gpointer data, GClosure*) { delete static_cast<Response*>(data); }, GConnectFlags{});
  gtk_widget_show(dialog);
}

void show_message(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                  const std::string& text, std::function<void(int)> done) {
  // The text goes through "%s" so that percent signs in it are not read as format directives.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s", text.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  show_modal(dialog, parent, [done = std::move(done)](GtkDialog*, int response) { done(response); });
}

// "zip" matches "a.zip" and "A.ZIP" alike: file names on Linux keep their letter case.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  // Letters become a two-character class and the rest stays as it is: "zip" gives "*.[zZ][iI][pP]"
  // and "7z" gives "*.7[zZ]". Bytes of non-ASCII characters have equal lower and upper forms here
  // and pass through unchanged.
  for (char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    pattern += lower == upper ? std::string(1, c) : std::string{'[', lower, upper, ']'};
  }
  return pattern;
}

void open_file(GtkWindow* parent, const OpenRequest& request, std::function<void(DialogBackend::Chosen)> done) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      request.title.empty() ? "Open" : request.title.c_str(), parent,
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  // Without a folder GTK opens on "Recent", which is empty for a file just downloaded.
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // The remembered folder is tried first. When it is empty or GTK refuses it, the Downloads folder
  // is used, or the home directory if no Downloads folder is configured.
  if (request.folder.empty() || !gtk_file_chooser_set_current_folder(chooser, request.folder.c_str()))
    gtk_file_chooser_set_current_folder(chooser, downloads != nullptr ? downloads : g_get_home_dir());
  for (const FileFilter& filter : request.filters) {
    // A new filter is a floating reference that the chooser takes over when it is added, so
    // nothing is released here.
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, f);
  }
  show_modal(dialog, parent, [done = std::move(done)](GtkDialog* d, int response) {
    std::vector<std::string> paths;  // none: cancelled
    // Any other response, such as Cancel or the window's close button, leaves the list empty.
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
      for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<const char*>(n->data));
      // GTK hands over both the list and the names in it, so both are freed.
      g_slist_free_full(names, g_free);
    }
    done(std::move(paths));
  });
}

GtkMessageType message_type(MessageKind kind) {
  if (kind == MessageKind::warning) return GTK_MESSAGE_WARNING;
  if (kind == MessageKind::error) return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

GtkButtonsType buttons_of(Buttons buttons) {
  if (buttons == Buttons::yes_no) return GTK_BUTTONS_YES_NO;
  if (buttons == Buttons::ok_cancel) return GTK_BUTTONS_OK_CANCEL;
  return GTK_BUTTONS_OK;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE leaves the other kinds, such as prompt(), to WebKit's default handling.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // The extra reference keeps the script dialog alive after this handler returns. The page's
  // script stays suspended until the response callback closes the dialog, so that callback must do
  // so for every response.
  webkit_script_dialog_ref(dialog);
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWindow* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  show_message(parent, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
               confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
               gtk_window_get_title(parent) ? gtk_window_get_title(parent) : "",
               webkit_script_dialog_get_message(dialog), [dialog, confirm](int response) {
                 // The verdict has to be set before closing, because closing lets the script
                 // continue with it. OK gives true; Cancel and dismissing the box give false.
                 if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
                 webkit_script_dialog_close(dialog);
                 webkit_script_dialog_unref(dialog);
               });
  return TRUE;
}

class GtkDialogs final : public DialogBackend {
 public:
  void attach(HostWindow& window) override {
    g_signal_connect(window.native_webview(), "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  }

  void open(HostWindow& window, const OpenRequest& request, std::function<void(Chosen)> done) override {
    open_file(static_cast<GtkWindow*>(window.native_window()), request, std::move(done));
  }

  void message(HostWindow& window, const MessageRequest& request, std::function<void(bool yes)> done) override {
    show_message(static_cast<GtkWindow*>(window.native_window()), message_type(request.kind),
                 buttons_of(request.buttons), request.title, request.message, [done = std::move(done)](int response) {
                   // One test serves all the button sets. Even with a lone OK button, dismissing
                   // the box answers false.
                   done(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
                 });
  }
};

}  // namespace

namespace detail {

// Does not go through show_modal, whose handler destroys the dialog after the callback; here the
// order has to be the other way round.
void ask_close_anyway(GtkWindow* parent, const CloseGuard& guard, std::function<void(bool close)> done) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", guard.question.c_str());
  if (const gchar* title = gtk_window_get_title(parent)) gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), guard.close_label.c_str(), GTK_RESPONSE_ACCEPT, guard.keep_label.c_str(),
                         GTK_RESPONSE_CANCEL, nullptr);
  // Enter picks the keep button, so a hasty key press does not close the window. Dismissing the
  // box also keeps it, since just GTK_RESPONSE_ACCEPT passes true.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  using Done = std::function<void(bool)>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        // Destroyed first: closing anyway destroys the window too.
        gtk_widget_destroy(GTK_WIDGET(d));
        (*static_cast<Done*>(data))(response == GTK_RESPONSE_ACCEPT);
      }),
      new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags{});
  gtk_widget_show(dialog);
}

}  // namespace detail

std::unique_ptr<Plugin> make_dialog_plugin() { return make_dialog_plugin(std::make_unique<GtkDialogs>()); }

}  // namespace velmora::host
