// Another program dragging files onto the host's window, as a user would with a file manager:
//   drag_source X Y URI...   drags the URIs from its own window and drops them at X, Y (screen)
// The pointer and button are driven through the X server's test extension, so the drop travels
// the real drag-and-drop protocol to the host.
#include <cstdio>
#include <string>
#include <vector>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

std::vector<std::string> uris;
int target_x = 0, target_y = 0;
GtkWidget* source = nullptr;
int step = 0;
constexpr int steps = 30;
constexpr int start_x = 1100, start_y = 150;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> list;
  for (auto& u : uris) list.push_back(u.data());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, list.data());
}

Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void move_to(int x, int y) {
  XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
  XFlush(x_display());
}

void button(bool press) {
  XTestFakeButtonEvent(x_display(), 1, press ? True : False, CurrentTime);
  XFlush(x_display());
}

// Press in the source, move in small steps to the target, release there.
gboolean drive(gpointer) {
  if (step == 0) {
    move_to(start_x, start_y);
  } else if (step == 1) {
    button(true);
  } else if (step <= steps + 1) {
    move_to(start_x + (target_x - start_x) * (step - 1) / steps, start_y + (target_y - start_y) * (step - 1) / steps);
  } else if (step == steps + 6) {
    button(false);
  } else if (step > steps + 200) {
    gtk_main_quit();  // the drag ended long ago, or never will
    return G_SOURCE_REMOVE;
  }
  ++step;
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) return 2;
  target_x = std::atoi(argv[1]);
  target_y = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) uris.emplace_back(argv[i]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), start_x - 50, start_y - 50);
  gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
  source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), source);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(source, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { gtk_main_quit(); }),
                   nullptr);
  gtk_widget_show_all(window);
  g_timeout_add(
      500,
      [](gpointer) -> gboolean {
        g_timeout_add(20, drive, nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
