#include "MainWindowController.h"

namespace Tamsel {

MainWindowController::MainWindowController(MainWindowControllerDelegate* delegate,
                                           GtkApplication* application)
    : _delegate(delegate), _window(std::make_unique<MainWindow>(application, kContentWidth, kContentHeight)) {
  // The controller's view has no size of its own; the window gives it the content size.
  _window->SetContentView(_delegate->MainWindowController_ViewController().View().Widget());
  // After the content, so that a remembered position is checked against the final size.
  _window->SetFrameAutosaveName(kFrameAutosaveName);
}

}  // namespace Tamsel
