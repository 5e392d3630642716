/*
 * Shows the app's page in a WebKitGTK view inside a GTK window and links both to HostBase. Content
 * is served from a table under a custom URI scheme, messages from the page arrive through a script
 * message handler, and calls into the page run as scripts. Opening has a fixed order: the window,
 * the view with its scheme, scripts and handlers, then the first load. A close request goes to the
 * host, which may ask first; destroying the window releases the view and ends the main loop.
 * window_ and view_ turn null at that point.
 */
#include "host/gtk/gtk_host.hpp"

#include <string_view>

#include "host/context_menu.hpp"
#include "host/gtk/main_queue.hpp"

namespace velmora::host::detail {
namespace {

constexpr const char* scheme = "velmora";
constexpr std::string_view app_origin = "velmora://localhost";
constexpr const char* handler_name = "velmora";

void serve_request(WebKitURISchemeRequest* request, gpointer table_ptr) {
  const auto* table = static_cast<const ContentTable*>(table_ptr);
  const gchar* raw_path = webkit_uri_scheme_request_get_path(request);
  // The path arrives percent-encoded; one that is missing or cannot be decoded is served as "/".
  gchar* path = raw_path ? g_uri_unescape_string(raw_path, nullptr) : nullptr;
  auto file = serve(*table, path ? path : "/");
  g_free(path);
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, file.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(file->bytes.size());
  // g_bytes_new copies the content, so the stream does not depend on `file`, which is gone once
  // this function returns.
  GBytes* bytes = g_bytes_new(file->bytes.data(), file->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  // Also as a header, so the page's fetch() sees the type it would see from a server.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The objects still in use hold their own references by now. The headers are not released here
  // because the response took them over.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returning null from the create signal means that window.open() gets no view to open in.
WebKitWebView* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// WebKit's stock actions under the names the context-menu list uses; other actions have none.
std::string_view action_name(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return "paste";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return "delete";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return "selectAll";
    default:
      return {};
  }
}

NavigationKind kind_of(WebKitNavigationType type) {
  if (type == WEBKIT_NAVIGATION_TYPE_RELOAD) return NavigationKind::reload;
  if (type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) return NavigationKind::back_forward;
  return NavigationKind::other;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // TRUE stops the menu from showing at all.
  return keep_editing_actions(menu) ? FALSE : TRUE;
}

}  // namespace

bool keep_editing_actions(WebKitContextMenu* menu) {
  // The list belongs to the menu and changes as items are removed, so the loop walks a copy. The
  // copy is shallow: the items stay the menu's.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool kept = false;
  for (GList* node = items; node; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    if (!webkit_context_menu_item_is_separator(item) &&
        keep_context_menu_item(action_name(webkit_context_menu_item_get_stock_action(item)))) {
      kept = true;
      continue;
    }
    webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  return kept;
}

// The shared_ptr aliases the main thread object with an empty owner, so it points there without
// owning it and will not delete it.
GtkHost::GtkHost(const AppContext& context, HostParts& parts)
    : HostBase(context, parts, std::string(app_origin), std::shared_ptr<UiThread>(std::shared_ptr<void>(), &main_thread())),
      drop_(drops()) {}

// If the window still exists, its handlers are disconnected before it is destroyed; otherwise
// on_destroy would run on an object being torn down and call gtk_main_quit.
GtkHost::~GtkHost() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    release_view();
    gtk_widget_destroy(window_);
  }
  if (web_context_) g_object_unref(web_context_);
}

std::expected<void, std::string> GtkHost::open_window() {
  const WindowSettings& settings = context().window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), settings.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), settings.decorated);
  const auto icon_rgba = context().icon_rgba;
  // 16 by 16 pixels of 4 bytes make 1024 bytes; with any other size no icon is set. The bytes are
  // wrapped without a copy, so icon_rgba has to outlive the icon.
  if (icon_rgba.size() == 16 * 16 * 4) {
    GBytes* bytes = g_bytes_new_static(icon_rgba.data(), icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  create_view();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webview_ready();
  if (settings.file_drop) drop_.attach(GTK_WIDGET(view_));
  gtk_widget_show_all(window_);
  // Loading starts last, once the scheme, scripts and handlers are in place, so that none of the
  // page's early events is missed.
  webkit_web_view_load_uri(view_, (std::string(app_origin) + "/index.html").c_str());
  return {};
}

void GtkHost::create_view() {
  web_context_ = webkit_web_context_new();
  // The table is passed as a raw pointer with no destroy notifier, so it must outlive the web
  // context. The cast merely fits the pointer parameter: serve_request reads the table as const
  // again.
  webkit_web_context_register_uri_scheme(web_context_, scheme, serve_request,
                                         const_cast<ContentTable*>(context().content), nullptr);
  // Secure and CORS-enabled, so the page's ES module loads from its own origin.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, handler_name);
  // The signal's detail must equal the registered handler name, or the page's messages would not
  // reach on_message.
  g_signal_connect(content, (std::string("script-message-received::") + handler_name).c_str(), G_CALLBACK(on_message),
                   this);
  // Both properties can be set only at construction, hence g_object_new. The view keeps its own
  // reference to the content manager, so the local one is dropped next.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  install_scripts();
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(refuse_new_window), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
}

void GtkHost::install_scripts() {
  const std::string source = page_script();
  const gchar* const allow[] = {"velmora://localhost/*", nullptr};
  // Injected at document start, before the page's own scripts run, and just into the top frame of
  // pages matching the allow list, so embedded frames do not get it.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
  webkit_user_script_unref(script);
}

void GtkHost::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Messages that are not strings are dropped without an answer.
  if (!jsc_value_is_string(value)) return;
  auto* self = static_cast<GtkHost*>(self_ptr);
  gchar* text = jsc_value_to_string(value);
  // The page a message comes from is the one shown: WebKit reports no other source.
  const gchar* shown = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
  self->message_from_page(text, shown ? shown : "");
  g_free(text);
}

void GtkHost::on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<GtkHost*>(self_ptr);
  // Until the first commit, the view's URI is merely the one being loaded. The flag keeps
  // on_policy from taking it for a shown document, which would make the very first load look like
  // a reload.
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->page_committed_ = true;
    self->page_committed();
  }
  if (event == WEBKIT_LOAD_FINISHED) self->page_loaded();
}

// Only the app's own content: other origins are never shown, and no new window opens.
gboolean GtkHost::on_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self_ptr) {
  // FALSE hands the decision to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // WebKit does not always mark a reload as one, so any navigation back to the shown document
    // counts as one.
    auto* self = static_cast<GtkHost*>(self_ptr);
    const gchar* shown = webkit_web_view_get_uri(view);
    // Fragments are left out of the comparison, so going from /index.html#a to /index.html#b still
    // counts as the shown document.
    const bool to_shown = self->page_committed_ && shown && without_fragment(uri) == without_fragment(shown);
    if (self->may_navigate({uri, kind_of(webkit_navigation_action_get_navigation_type(action)), to_shown}))
      return FALSE;
  }
  // Refused navigations and new-window requests both end here; TRUE tells WebKit that the decision
  // has been made.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// WebKit may keep the view alive a little longer than the window; nothing of it may call back
// into this object once the window is gone.
void GtkHost::release_view() {
  window_gone();
  if (!view_) return;
  // Handlers were connected with two different data pointers, this object and drop_, and on two
  // objects, the view and its content manager. Each pairing needs its own disconnect, so a handler
  // added with other data must be added here too.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(view_, &drop_);
  view_ = nullptr;
}

// The toolkit leaves closing to the host, which may ask first.
gboolean GtkHost::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  static_cast<GtkHost*>(self_ptr)->close_requested();
  return TRUE;
}

// Destroys without asking: on_destroy then clears the pointers and ends the main loop. close(), by
// contrast, sends a delete event and so passes through the host's close request.
void GtkHost::destroy_window() {
  if (window_) gtk_widget_destroy(window_);
}

void GtkHost::ask_to_close(const CloseGuard& guard, std::function<void(bool close)> done) {
  ask_close_anyway(GTK_WINDOW(window_), guard, std::move(done));
}

void GtkHost::on_destroy(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<GtkHost*>(self_ptr);
  self->release_view();
  self->window_ = nullptr;
  // Lets gtk_main return in the builder's run(), where the host is then destroyed with window_
  // already null.
  gtk_main_quit();
}

// Runs `body` as the body of an async function, so it may use await and must return its value
// explicitly: "return {a: 1}" reaches `done` as the text {"a":1}. The callback lives on the heap
// until WebKit finishes, and the unique_ptr then frees it on the error path as well.
void GtkHost::evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) {
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  auto* callback = new Done(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
          std::string text = error ? error->message : "script failed";
          if (error) g_error_free(error);
          return (*finish)(std::unexpected(text));
        }
        gchar* text = jsc_value_to_json(value, 0);
        // A script that returns nothing yields undefined, which has no JSON form; it is reported
        // as the text null.
        std::string out = text ? text : "null";
        g_free(text);
        g_object_unref(value);
        (*finish)(out);
      },
      callback);
}

void GtkHost::run_script(const std::string& script) {
  // Each script is its own evaluation: a page handler that throws cannot hold up the rest.
  if (view_) {
    // No completion callback is given, so the script's result and errors are dropped. Once the
    // view is released, scripts are skipped silently.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void GtkHost::close() {
  if (window_) gtk_window_close(GTK_WINDOW(window_));
}

}  // namespace velmora::host::detail
