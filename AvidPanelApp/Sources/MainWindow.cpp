#include "MainWindow.h"

namespace Tamsel {
namespace {

constexpr const char* kPositionXKey = "x";
constexpr const char* kPositionYKey = "y";

}  // namespace

MainWindow::MainWindow(GtkApplication* application, int contentWidth, int contentHeight)
    : _window(GTK_WINDOW(gtk_application_window_new(application))),
      _contentWidth(contentWidth),
      _contentHeight(contentHeight) {
  g_object_ref_sink(_window);
  // Not resizable: window managers are told that the content size is both the smallest and the
  // largest size. GTK's own non-resizable mode is no use here, as it sizes the window to its
  // content's natural size, and a web view's is that of the page it shows.
  gtk_window_set_default_size(_window, contentWidth, contentHeight);
  GdkGeometry limits{};
  limits.min_width = limits.max_width = contentWidth;
  limits.min_height = limits.max_height = contentHeight;
  gtk_window_set_geometry_hints(_window, nullptr, &limits,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_position(_window, GTK_WIN_POS_CENTER);
  // The dark look; the setting is the process's, and this is its only window.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  g_signal_connect(_window, "delete-event", G_CALLBACK(&MainWindow::OnDeleteEvent), this);
}

MainWindow::~MainWindow() {
  // The application ends with the window still open.
  SavePositionIfShown();
  // Closing the window may have destroyed it already; our reference keeps the object alive.
  gtk_widget_destroy(GTK_WIDGET(_window));
  g_signal_handlers_disconnect_by_data(_window, this);
  g_object_unref(_window);
}

void MainWindow::SetContentView(GtkWidget* view) {
  gtk_container_add(GTK_CONTAINER(_window), view);
  gtk_widget_show(view);
}

void MainWindow::SetFrameAutosaveName(std::string name) {
  _frameAutosaveName = std::move(name);
  std::optional<GdkPoint> positionQ = ReadSavedPositionQ();
  if (!positionQ || !IsOnAMonitor(*positionQ)) return;
  gtk_window_set_position(_window, GTK_WIN_POS_NONE);
  gtk_window_move(_window, positionQ->x, positionQ->y);
}

void MainWindow::MakeKeyAndOrderFront() { gtk_window_present(_window); }

std::string MainWindow::MakeFrameStorePath() {
  gchar* path =
      g_build_filename(g_get_user_config_dir(), "Tamsel", "OpenIO Panel", "Window Frames.ini", nullptr);
  std::string result = path;
  g_free(path);
  return result;
}

std::optional<GdkPoint> MainWindow::ReadSavedPositionQ() const {
  GKeyFile* store = g_key_file_new();
  std::optional<GdkPoint> positionQ;
  if (g_key_file_load_from_file(store, MakeFrameStorePath().c_str(), G_KEY_FILE_NONE, nullptr)) {
    GError* xError = nullptr;
    GError* yError = nullptr;
    int x = g_key_file_get_integer(store, _frameAutosaveName.c_str(), kPositionXKey, &xError);
    int y = g_key_file_get_integer(store, _frameAutosaveName.c_str(), kPositionYKey, &yError);
    if (!xError && !yError) positionQ = GdkPoint{x, y};
    g_clear_error(&xError);
    g_clear_error(&yError);
  }
  g_key_file_free(store);
  return positionQ;
}

bool MainWindow::IsOnAMonitor(GdkPoint position) const {
  // A monitor that was unplugged since must not take the window out of sight with it.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(_window));
  GdkRectangle frame{position.x, position.y, _contentWidth, _contentHeight};
  for (int index = 0; index < gdk_display_get_n_monitors(display); ++index) {
    GdkRectangle workArea;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, index), &workArea);
    if (gdk_rectangle_intersect(&frame, &workArea, nullptr)) return true;
  }
  return false;
}

void MainWindow::SavePositionIfShown() const {
  // Only a window on the screen knows where it is (an unmapped one answers where it would go).
  if (_frameAutosaveName.empty() || !gtk_widget_get_mapped(GTK_WIDGET(_window))) return;
  GdkPoint position;
  gtk_window_get_position(_window, &position.x, &position.y);
  std::string path = MakeFrameStorePath();
  gchar* folder = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(folder, 0700);
  g_free(folder);
  // Other names' positions stay as they are.
  GKeyFile* store = g_key_file_new();
  g_key_file_load_from_file(store, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  g_key_file_set_integer(store, _frameAutosaveName.c_str(), kPositionXKey, position.x);
  g_key_file_set_integer(store, _frameAutosaveName.c_str(), kPositionYKey, position.y);
  GError* error = nullptr;
  // Written to a temporary file and renamed: a crash never leaves half a file.
  if (!g_key_file_save_to_file(store, path.c_str(), &error)) {
    g_warning("The window's position could not be saved: %s", error->message);
    g_error_free(error);
  }
  g_key_file_free(store);
}

gboolean MainWindow::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  // The user closes the window; it is destroyed next.
  static_cast<MainWindow*>(self)->SavePositionIfShown();
  return FALSE;
}

}  // namespace Tamsel
