// The panel application's delegate: it makes the controller and the window at launch, retries a
// failed load whenever the application becomes active, and lets the controller go at the end.
// The application ends when its window closes, when the page opens the quit address, or on
// SIGTERM or SIGINT.
//
// One instance runs per desktop session: starting the program again brings the running window to
// the front (which retries a failed load), as launching a running application does elsewhere.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "MainController.h"
#include "MainWindowController.h"

namespace Tamsel {

class AppDelegate final : public MainControllerDelegate, public MainWindowControllerDelegate {
 public:
  // The application's identifier on the session bus, which keeps it to one instance.
  static constexpr const char* kApplicationId = "com.tamsel.OpenIOPanel";

  AppDelegate() = default;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Runs the application's main loop with the process's arguments, this object as its delegate;
  // the program's exit code.
  int Run(int argc, char** argv);

  void ApplicationDidFinishLaunching();
  void ApplicationWillBecomeActive();
  void ApplicationWillTerminate();
  // Closing the one window ends the application.
  bool ApplicationShouldTerminateAfterLastWindowClosed() const { return true; }

  // MainWindowControllerDelegate
  MainController& MainWindowController_ViewController() override;

 private:
  static void OnActivate(GApplication* application, gpointer self) noexcept;
  static void OnShutdown(GApplication* application, gpointer self) noexcept;
  static void OnWindowActiveChanged(GObject* window, GParamSpec* property, gpointer self) noexcept;
  static void OnWindowRemoved(GtkApplication* application, GtkWindow* window, gpointer self) noexcept;
  static gboolean OnTerminationSignal(gpointer application) noexcept;

  GtkApplication* _application = nullptr;  // only while Run runs
  std::unique_ptr<MainController> _mainController;
  // Declared last, so that it goes first: the window shows the controller's view.
  std::unique_ptr<MainWindowController> _mainWindowController;
};

}  // namespace Tamsel
