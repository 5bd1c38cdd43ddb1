// The panel watcher: decides that the panel was closed. The control server reports every watch
// request on "/watch-combined" as it starts and as it ends; once no watch request has been open for
// 1.5 seconds, the hub is asked to stop streaming. The watcher counts the open watch requests, so
// with two panels open (the panel application and a browser tab, or a page that reloads) closing
// one of them stops nothing.
//
//   started ──► open + 1            stopped ──► open - 1 (never below 0)
//   open == 0 after a report ──► 1.5 s without another report ──► StopStreamingIfNeededDueToPanelClosure
//
// Lock order: the hub's instance mutex (held by the callers of the two reports), then the watcher's
// mutex. The watcher's thread calls the hub holding none.
#pragma once

#include <memory>

namespace Tamsel {

class MuxerClock;

class PanelWatcher {
 public:
  PanelWatcher() = default;
  virtual ~PanelWatcher() = default;
  PanelWatcher(const PanelWatcher&) = delete;
  PanelWatcher& operator=(const PanelWatcher&) = delete;

  // A panel started or stopped watching "/watch-combined". Return at once.
  virtual void HandlePanelStartedWatchingCombined() = 0;
  virtual void HandlePanelStoppedWatchingCombined() = 0;
};

// Implemented by the module hub.
class PanelWatcherDelegate {
 public:
  virtual ~PanelWatcherDelegate() = default;

  // No panel has watched for 1.5 seconds. Called on the watcher's thread, "Tamsel:PanelWatcher".
  virtual void PanelWatcher_StopStreamingIfNeededDueToPanelClosure() = 0;
};

// Starts the watcher's thread. `delegate` must outlive the watcher. Destroying the watcher drops a
// decision that is still waiting for its 1.5 seconds.
std::unique_ptr<PanelWatcher> CreatePanelWatcherUp(PanelWatcherDelegate* delegate);
// The same on another time source (tests); `clock` must outlive the watcher.
std::unique_ptr<PanelWatcher> CreatePanelWatcherUp(PanelWatcherDelegate* delegate, MuxerClock* clock);

}  // namespace Tamsel
