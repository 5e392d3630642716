#pragma once
// File drag-and-drop on the window, as GTK delivers it, handed to the host's DropEvents. File
// drags never reach the webview itself, which would otherwise open a dropped file in place of
// the page. Main thread only.

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "host/drop_events.hpp"

namespace velmora::host::detail {

// Absolute paths of the "file:" URIs in the list; other addresses are left out.
std::vector<std::string> file_paths(const std::vector<std::string>& uris);

class FileDrop {
 public:
  explicit FileDrop(DropEvents& events) : events_(events) {}
  FileDrop(const FileDrop&) = delete;
  FileDrop& operator=(const FileDrop&) = delete;
  ~FileDrop() {
    if (leave_source_) g_source_remove(leave_source_);
  }

  // Takes over the file drags that reach the widget from other programs.
  void attach(GtkWidget* widget);

  // What the toolkit's drag signals come down to; tests call these with URI lists.
  void entered(const std::vector<std::string>& uris);
  void moved();
  void dropped(const std::vector<std::string>& uris);
  void left();

 private:
  enum class State { idle, asking, entered, dropping };
  static gboolean on_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer);
  static gboolean on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer);
  static gboolean leave_unless_dropped(gpointer);

  DropEvents& events_;
  State state_ = State::idle;
  guint leave_source_ = 0;
};

}  // namespace velmora::host::detail
