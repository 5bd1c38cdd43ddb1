// The monitoring components' reports: audio output devices, displays and the video monitor. A
// device or display that went away is replaced in the settings (written at once); watching panels
// are woken, since they list both. What the user did to the monitor window comes back here into
// the settings.
#include "10-Module/ModuleImp.h"

namespace Tamsel {

void ModuleImp::AudioOutputDeviceManager_HandleDeviceListChanged(bool defaultDeviceChanged) {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  Config config = CopyConfig();
  InstanceMutexLocked_SetConfig(&config);
  // A "~" setting follows the default device without any change of the settings.
  if (defaultDeviceChanged) InstanceMutexLocked_ResolveAudioMonitorDevice(config);
  if (_webServer) _webServer->HandleCombinedChanged();
}

void ModuleImp::AudioOutputDeviceManager_HandleDefaultDeviceChanged() {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  InstanceMutexLocked_ResolveAudioMonitorDevice(CopyConfig());
}

void ModuleImp::DisplayManager_HandleDisplaysChanged() {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  InstanceMutexLocked_PassDisplaysToVideoMonitor();
  Config config = CopyConfig();
  InstanceMutexLocked_SetConfig(&config);
  if (_webServer) _webServer->HandleCombinedChanged();
}

// A list that could not be read says nothing about which displays exist: the manager keeps the
// one it has rather than closing the monitor window for want of a display.
void ModuleImp::InstanceMutexLocked_PassDisplaysToVideoMonitor() {
  if (!_videoMonitorManager || !_displayManager) return;
  std::vector<Display> displays;
  if (!_displayManager->FillDisplays(&displays)) return;
  _videoMonitorManager->SetDisplays(std::move(displays));
}

// A report of the identifier already stored (one the hub has just passed on, for instance) ends here.
void ModuleImp::VideoMonitorManager_HandleConfigDisplayUidPotentiallyChanged(std::string uid) {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  Config config = CopyConfig();
  if (config.videoMonitorDisplayUid == uid) return;
  config.videoMonitorDisplayUid = std::move(uid);
  InstanceMutexLocked_SetConfig(&config);
  if (_webServer) _webServer->HandleCombinedChanged();
}

// Stored only (without its blanks); the panel does not show it.
void ModuleImp::VideoMonitorManager_UpdateConfigVideoMonitorWindowFrameQe(std::string frameText) {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  Config config = CopyConfig();
  if (config.videoMonitorWindowFrameQe == frameText) return;
  config.videoMonitorWindowFrameQe = std::move(frameText);
  InstanceMutexLocked_SetConfig(&config);
}

void ModuleImp::VideoMonitorManager_HandleVideoMonitorWindowAppeared() {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  if (_videoMonitorPipeline) _videoMonitorPipeline->HandleVideoMonitorWindowAppeared();
}

void ModuleImp::VideoMonitorPipeline_HandleError(std::string /*message*/) {}

// Asked inside VideoMonitorPipeline::Start, on the thread of the plug-in-status handler. The
// manager goes after the pipeline.
VideoMonitorWindowHandle ModuleImp::VideoMonitorPipeline_GetVideoMonitorWindowHandle() {
  return _videoMonitorManager ? _videoMonitorManager->GetWindowHandle() : VideoMonitorWindowHandle{};
}

}  // namespace Tamsel
