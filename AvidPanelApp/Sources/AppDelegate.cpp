/*
 * Runs the application from start to exit. Run connects the GTK signals, stays in the main loop
 * until something quits it, then takes the window, the controller and the application apart in
 * that order. The first activation builds the controller before the window, as the window's
 * constructor calls back into this object for the controller's view. Closing the last window,
 * SIGTERM and SIGINT all lead to g_application_quit.
 */
#include "AppDelegate.h"

#include <glib-unix.h>

#include <csignal>

namespace Tamsel {

int AppDelegate::Run(int argc, char** argv) {
  g_set_prgname("tamsel-openio-panel");
  g_set_application_name("Tamsel OpenIO Panel");
  _application = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(_application, "activate", G_CALLBACK(&AppDelegate::OnActivate), this);
  g_signal_connect(_application, "shutdown", G_CALLBACK(&AppDelegate::OnShutdown), this);
  g_signal_connect(_application, "window-removed", G_CALLBACK(&AppDelegate::OnWindowRemoved), this);
  // These handlers are dispatched by the main loop rather than in signal context, so they may call
  // GTK; they get the application as data, not this object.
  guint terminateSource = g_unix_signal_add(SIGTERM, &AppDelegate::OnTerminationSignal, _application);
  guint interruptSource = g_unix_signal_add(SIGINT, &AppDelegate::OnTerminationSignal, _application);

  int status = g_application_run(G_APPLICATION(_application), argc, argv);

  g_source_remove(terminateSource);
  g_source_remove(interruptSource);
  // The window goes first, saving its position as it goes: it still shows the controller's view.
  _mainWindowController.reset();
  _mainController.reset();
  g_object_unref(_application);
  _application = nullptr;
  return status;
}

void AppDelegate::ApplicationDidFinishLaunching() {
  _mainController = std::make_unique<MainController>(this);
  // Makes the view and starts the first page load, so the page is already loading while the window
  // is built.
  _mainController->Engage();
  _mainWindowController = std::make_unique<MainWindowController>(this, _application);
  // Connected before the window is presented, so the first activation arrives here too; it changes
  // nothing while the first load is under way.
  g_signal_connect(_mainWindowController->Window().NativeWindow(), "notify::is-active",
                   G_CALLBACK(&AppDelegate::OnWindowActiveChanged), this);
  _mainWindowController->Window().MakeKeyAndOrderFront();
}

void AppDelegate::ApplicationWillBecomeActive() {
  if (_mainController) _mainController->ReloadIfNeeded();
}

void AppDelegate::ApplicationWillTerminate() {
  // There is no controller if the application ends before its first activation.
  if (_mainController) _mainController->Disengage();
}

MainController& AppDelegate::MainWindowController_ViewController() {
  // g_error aborts the process, so the dereference below is never reached with a null pointer.
  if (!_mainController) g_error("AppDelegate: the window asked for its controller before it was made");
  return *_mainController;
}

void AppDelegate::OnActivate(GApplication*, gpointer self) noexcept {
  auto* appDelegate = static_cast<AppDelegate*>(self);
  if (!appDelegate->_mainWindowController) {
    appDelegate->ApplicationDidFinishLaunching();
    return;
  }
  // Started again while running: the running window comes to the front instead.
  appDelegate->_mainWindowController->Window().MakeKeyAndOrderFront();
}

void AppDelegate::OnShutdown(GApplication*, gpointer self) noexcept {
  static_cast<AppDelegate*>(self)->ApplicationWillTerminate();
}

void AppDelegate::OnWindowActiveChanged(GObject* window, GParamSpec*, gpointer self) noexcept {
  // The property changes on losing the focus as well; only gaining it counts as activation.
  if (gtk_window_is_active(GTK_WINDOW(window))) {
    static_cast<AppDelegate*>(self)->ApplicationWillBecomeActive();
  }
}

void AppDelegate::OnWindowRemoved(GtkApplication* application, GtkWindow*, gpointer self) noexcept {
  auto* appDelegate = static_cast<AppDelegate*>(self);
  // GTK has already taken the window off its list when this runs, so a null list means that the
  // last one went.
  if (!gtk_application_get_windows(application) &&
      appDelegate->ApplicationShouldTerminateAfterLastWindowClosed()) {
    g_application_quit(G_APPLICATION(application));
  }
}

gboolean AppDelegate::OnTerminationSignal(gpointer application) noexcept {
  g_application_quit(G_APPLICATION(application));
  // Keeps the source attached, so that the id Run removes after the loop is still valid.
  return G_SOURCE_CONTINUE;
}

}  // namespace Tamsel
