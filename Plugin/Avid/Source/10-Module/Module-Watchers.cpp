// The panel, sleep and focus watchers: streaming stops when the last panel has gone for 1.5 s and
// before the computer sleeps; the user learns why on the panel and in an alert.
#include <utility>

#include "10-Module/ModuleImp.h"

namespace Tamsel {
namespace {

constexpr const char* kStreamingStoppedTitle = "Streaming Stopped";

}  // namespace

void ModuleImp::PanelWatcher_StopStreamingIfNeededDueToPanelClosure() {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  if (!std::exchange(_isUserStreaming, false)) return;
  InstanceMutexLocked_StopStreamingForCause(true);
  QueueAndShowAlert(kStreamingStoppedTitle, "Streaming stops when Tamsel panel is closed.");
}

void ModuleImp::SleepWatcher_HandleWillSleep(bool* wasUserStreaming) {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  *wasUserStreaming = std::exchange(_isUserStreaming, false);
  // The panels are woken at the wake-up.
  if (*wasUserStreaming) InstanceMutexLocked_StopStreamingForCause(false);
}

// The sleep watcher goes before the control server: no lock needed for it.
void ModuleImp::SleepWatcher_HandleDidWakeUp(bool wasUserStreaming) {
  if (_webServer) _webServer->HandleCombinedChanged();
  if (wasUserStreaming) QueueAndShowAlert(kStreamingStoppedTitle, "Streaming stops when the computer sleeps.");
}

void ModuleImp::AppFocusWatcher_HandleAppActiveChanged(bool /*isActive*/) {}

}  // namespace Tamsel
