// The monitoring components' reports: audio output devices and displays. A device or display that
// went away is replaced in the settings (written at once); watching panels are woken, since they
// list both.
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
  Config config = CopyConfig();
  InstanceMutexLocked_SetConfig(&config);
  if (_webServer) _webServer->HandleCombinedChanged();
}

}  // namespace Tamsel
