// The display manager: the current list of displays (Display-Avid-Linux.h), in the desktop's order
// (primary first), and a report to its delegate on the main queue whenever that list changes.
//
//   auto displayManager = CreateDisplayManagerUp(hub);
//   std::vector<Display> displays;
//   bool isRead = displayManager->FillDisplays(&displays);
//
// The list is complete when the factory returns. The manager watches the X server's screen-change
// events on the main queue ("Tamsel:Main"); a change that leaves every display's name and uid as
// they were (a new resolution or arrangement) is not reported, since a display's geometry is always
// asked of the server anew (NativeScreen).
//
// Without an X display, or when the server cannot list its monitors, the list is empty and
// FillDisplays says that it was not read: such a list tells nothing about which displays exist.
#pragma once

#include <memory>
#include <vector>

#include "04-Monitors/Display-Avid-Linux.h"

namespace Tamsel {

// Implemented by the module hub.
class DisplayManagerDelegate {
 public:
  virtual ~DisplayManagerDelegate() = default;
  // The list changed. Called on the main queue, holding none of the manager's locks: the handler
  // may call FillDisplays. Never called once the manager's destructor has begun.
  virtual void DisplayManager_HandleDisplaysChanged() = 0;
};

class DisplayManager {
 public:
  DisplayManager() = default;
  virtual ~DisplayManager() = default;
  DisplayManager(const DisplayManager&) = delete;
  DisplayManager& operator=(const DisplayManager&) = delete;

  // Replaces `*displaysPtr` with the current list, whole. Returns whether the list was read from the
  // display server: false (with an empty list) without a display or after a failed read, when a
  // stored display uid must not be repaired against it. Callable from any thread.
  virtual bool FillDisplays(std::vector<Display>* displaysPtr) = 0;
};

// Lists the displays of the X display `x11DisplayNameQ` (":1"), or of the desktop's display when it
// is null, and starts watching them on the main queue (which must exist for changes to be
// reported). Never fails. `delegate` must outlive the manager.
std::unique_ptr<DisplayManager> CreateDisplayManagerUp(DisplayManagerDelegate* delegate,
                                                       const char* x11DisplayNameQ = nullptr);

}  // namespace Tamsel
