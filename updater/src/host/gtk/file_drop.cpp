/*
 * Follows a file drag from another program through GTK's signals and reports it to DropEvents. GTK
 * announces a drag before its data, so the first motion asks for the URI list and enter is
 * reported when the list arrives; a drop asks again in the same way. state_ records which request
 * is outstanding, so on_data knows how to treat the answer. A leave is held back to an idle
 * callback, where the state shows whether a drop came after it.
 */
#include "host/gtk/file_drop.hpp"

namespace velmora::host::detail {
namespace {

// A drag of files from another program: this process is not its source and it offers URIs.
bool is_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    const bool uris = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (uris) return true;
  }
  return false;
}

void ask_for_uris(GtkWidget* widget, GdkDragContext* context, guint time) {
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
}

}  // namespace

std::vector<std::string> file_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path && g_path_is_absolute(path)) paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

void FileDrop::entered(const std::vector<std::string>& uris) {
  state_ = State::entered;
  events_.enter(file_paths(uris));
}

void FileDrop::moved() { events_.over(); }

void FileDrop::dropped(const std::vector<std::string>& uris) {
  state_ = State::idle;
  events_.drop(file_paths(uris));
}

void FileDrop::left() {
  state_ = State::idle;
  events_.leave();
}

void FileDrop::attach(GtkWidget* widget) {
  g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), this);
  g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_data), this);
}

// Our handlers run before the webview's own (the drag signals run their class handler last)
// and returning TRUE ends the emission there.
gboolean FileDrop::on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self_ptr) {
  auto* self = static_cast<FileDrop*>(self_ptr);
  if (!is_file_drag(context)) return FALSE;
  // While asking, further motions neither repeat the request nor report anything; they just
  // confirm the copy action.
  if (self->state_ == State::idle) {
    self->state_ = State::asking;  // "enter" goes out once the paths have arrived
    ask_for_uris(widget, context, time);
  } else if (self->state_ == State::entered) {
    self->moved();
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void FileDrop::on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer self_ptr) {
  auto* self = static_cast<FileDrop*>(self_ptr);
  if (self->state_ == State::idle) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // The toolkit also sends a leave right before a drop; only a leave with no drop after it
  // is reported.
  if (!self->leave_source_) self->leave_source_ = g_idle_add(leave_unless_dropped, self);
}

gboolean FileDrop::leave_unless_dropped(gpointer self_ptr) {
  auto* self = static_cast<FileDrop*>(self_ptr);
  self->leave_source_ = 0;
  // A drop in between has set the state to dropping, or already back to idle, and nothing is
  // reported then.
  if (self->state_ == State::asking || self->state_ == State::entered) self->left();
  return G_SOURCE_REMOVE;
}

gboolean FileDrop::on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self_ptr) {
  auto* self = static_cast<FileDrop*>(self_ptr);
  if (!is_file_drag(context)) return FALSE;
  // Set before the data is requested, so that a pending leave is ignored and on_data takes the
  // list as a drop.
  self->state_ = State::dropping;
  ask_for_uris(widget, context, time);
  return TRUE;
}

void FileDrop::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                       guint time, gpointer self_ptr) {
  auto* self = static_cast<FileDrop*>(self_ptr);
  // Data this object did not ask for is left to the webview's handler.
  if (self->state_ != State::asking && self->state_ != State::dropping) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  if (self->state_ == State::asking) {
    self->entered(uris);
  } else {
    self->dropped(uris);
    // The source waits for this, so it is sent even for an empty list; FALSE tells it not to
    // delete its files.
    gtk_drag_finish(context, TRUE, FALSE, time);
  }
}

}  // namespace velmora::host::detail
