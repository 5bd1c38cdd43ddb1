// The application-focus watcher: reports when the editor becomes the active application or stops
// being it. The active window is the X root window's _NET_ACTIVE_WINDOW, which the window manager
// keeps; the editor is active while that window belongs to this process (its _NET_WM_PID is ours,
// the plug-in living inside the editor's process). Without a display it reports nothing.
//
// Reports run on the main queue with the watcher's delegate mutex held, which comes before the hub's
// instance mutex: the watcher must not be destroyed while that mutex is held.
#pragma once

#include <memory>
#include <string>

namespace Tamsel {

class AppFocusWatcher {
 public:
  AppFocusWatcher() = default;
  virtual ~AppFocusWatcher() = default;
  AppFocusWatcher(const AppFocusWatcher&) = delete;
  AppFocusWatcher& operator=(const AppFocusWatcher&) = delete;

  // Whether the editor was active when the watcher last looked; false without a display.
  virtual bool IsAppActive() = 0;
};

// Implemented by the module hub.
class AppFocusWatcherDelegate {
 public:
  virtual ~AppFocusWatcherDelegate() = default;

  // The editor became active (true) or stopped being active (false). Called on the main queue.
  virtual void AppFocusWatcher_HandleAppActiveChanged(bool isActive) = 0;
};

// Starts watching on the main queue, on the display the environment names. `delegate` must outlive
// the watcher; after the destructor has returned it is never called again.
std::unique_ptr<AppFocusWatcher> CreateAppFocusWatcherUp(AppFocusWatcherDelegate* delegate);
// The same on the X display `displayName` (tests).
std::unique_ptr<AppFocusWatcher> CreateAppFocusWatcherUp(AppFocusWatcherDelegate* delegate,
                                                         const std::string& displayName);

}  // namespace Tamsel
