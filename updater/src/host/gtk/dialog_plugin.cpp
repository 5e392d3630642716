// The file dialog plug-in: the native file-open dialog, message and confirmation boxes, and
// native boxes for the page's own alert() and confirm(). All dialogs are modal and answer
// when the user closes them, without blocking the event loop meanwhile.
#include <webkit2/webkit2.h>

#include "host/host.hpp"

namespace velmora::host {
namespace {

using json = nlohmann::json;
using Response = std::function<void(GtkDialog*, int response)>;

void on_response(GtkDialog* dialog, int response, gpointer done) {
  (*static_cast<Response*>(done))(dialog, response);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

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
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s", text.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  show_modal(dialog, parent, [done = std::move(done)](GtkDialog*, int response) { done(response); });
}

std::string text_arg(const json& args, const char* key) {
  const json value = args.is_object() ? args.value(key, json()) : json();
  return value.is_string() ? value.get<std::string>() : std::string();
}

// "zip" matches "a.zip" and "A.ZIP" alike: file names on Linux keep their letter case.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    pattern += lower == upper ? std::string(1, c) : std::string{'[', lower, upper, ']'};
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const json& args) {
  const json filters = args.is_object() ? args.value("filters", json::array()) : json::array();
  if (!filters.is_array()) return;
  for (const json& filter : filters) {
    if (!filter.is_object()) continue;
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, text_arg(filter, "name").c_str());
    for (const json& ext : filter.value("extensions", json::array())) {
      if (ext.is_string()) gtk_file_filter_add_pattern(f, any_case_pattern(ext.get<std::string>()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, f);
  }
}

void open_file(GtkWindow* parent, const json& args, AnswerFn answer) {
  const bool multiple = args.is_object() && args.value("multiple", json()) == true;
  const bool directory = args.is_object() && args.value("directory", json()) == true;
  const std::string title = text_arg(args, "title");
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.empty() ? "Open" : title.c_str(), parent,
                                  directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  add_filters(GTK_FILE_CHOOSER(dialog), args);
  show_modal(dialog, parent, [answer = std::move(answer), multiple](GtkDialog* d, int response) {
    json chosen = nullptr;  // cancelled
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
      json paths = json::array();
      for (GSList* n = names; n; n = n->next) paths.push_back(static_cast<const char*>(n->data));
      g_slist_free_full(names, g_free);
      if (multiple)
        chosen = paths;
      else if (!paths.empty())
        chosen = paths.front();
    }
    answer({true, dump_json(chosen)});
  });
}

GtkMessageType message_type(const json& args) {
  const std::string kind = text_arg(args, "kind");
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  webkit_script_dialog_ref(dialog);
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWindow* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  show_message(parent, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
               confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
               gtk_window_get_title(parent) ? gtk_window_get_title(parent) : "",
               webkit_script_dialog_get_message(dialog), [dialog, confirm](int response) {
                 if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
                 webkit_script_dialog_close(dialog);
                 webkit_script_dialog_unref(dialog);
               });
  return TRUE;
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view family() const override { return "dialog"; }

  void attach(HostWindow& window) override {
    g_signal_connect(window.native_webview(), "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  }

  bool handle(HostWindow& window, std::string_view operation, const json& args, AnswerFn& answer) override {
    auto* parent = static_cast<GtkWindow*>(window.native_window());
    if (operation == "open") {
      open_file(parent, args, std::move(answer));
      return true;
    }
    if (operation != "message" && operation != "ask" && operation != "confirm") return false;
    const GtkButtonsType buttons = operation == "message" ? GTK_BUTTONS_OK
                                   : operation == "ask"   ? GTK_BUTTONS_YES_NO
                                                          : GTK_BUTTONS_OK_CANCEL;
    show_message(parent, message_type(args), buttons, text_arg(args, "title"), text_arg(args, "message"),
                 [answer = std::move(answer), buttons](int response) {
                   if (buttons == GTK_BUTTONS_OK) return answer({true, "null"});
                   const bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
                   answer({true, yes ? "true" : "false"});
                 });
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace velmora::host
