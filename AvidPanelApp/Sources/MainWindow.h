// The panel's window: a top-level window of a fixed content size that remembers where the user
// left it.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace Tamsel {

class MainWindow {
 public:
  // A window of `application`, centred, whose content is `contentWidth` by `contentHeight` and
  // cannot be resized. Not shown yet.
  MainWindow(GtkApplication* application, int contentWidth, int contentHeight);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* NativeWindow() const { return _window; }

  // Puts `view` in the window as its whole content, at the window's content size whatever size it
  // asks for.
  void SetContentView(GtkWidget* view);
  // Remembers the window's position under `name` from now on, between launches too, and moves the
  // window to the position last remembered under it if that is still on a monitor.
  void SetFrameAutosaveName(std::string name);
  // Shows the window, brings it to the front and gives it the keyboard.
  void MakeKeyAndOrderFront();

  // Where the positions are kept: "<user configuration folder>/Tamsel/OpenIO Panel/Window Frames.ini".
  static std::string MakeFrameStorePath();

 private:
  std::optional<GdkPoint> ReadSavedPositionQ() const;
  bool IsOnAMonitor(GdkPoint position) const;
  void SavePositionIfShown() const;

  static gboolean OnDeleteEvent(GtkWidget* widget, GdkEvent* event, gpointer self) noexcept;

  // A reference of ours: the window lives until this object goes, whoever closes it.
  GtkWindow* _window;
  int _contentWidth;
  int _contentHeight;
  std::string _frameAutosaveName;
};

}  // namespace Tamsel
