// Makes and keeps the panel's window, which shows the view of the controller its delegate names.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "MainController.h"
#include "MainWindow.h"

namespace Tamsel {

class MainWindowControllerDelegate {
 public:
  // The controller whose view the window shows; asked once, while the window is made.
  virtual MainController& MainWindowController_ViewController() = 0;

 protected:
  ~MainWindowControllerDelegate() = default;
};

class MainWindowController {
 public:
  // The content size of the window, which the user cannot change.
  static constexpr int kContentWidth = 360;
  static constexpr int kContentHeight = 570;
  // The name under which the window's position is remembered.
  static constexpr const char* kFrameAutosaveName = "Main";

  // Makes the window (not shown yet) for `application`, with the view of the delegate's controller.
  MainWindowController(MainWindowControllerDelegate* delegate, GtkApplication* application);
  MainWindowController(const MainWindowController&) = delete;
  MainWindowController& operator=(const MainWindowController&) = delete;

  MainWindow& Window() { return *_window; }

 private:
  MainWindowControllerDelegate* _delegate;  // not owned
  std::unique_ptr<MainWindow> _window;
};

}  // namespace Tamsel
