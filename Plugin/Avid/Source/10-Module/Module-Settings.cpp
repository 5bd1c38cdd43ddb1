// Settings changes: the one path by which the settings change after start-up, and how each
// change takes effect.
#include "10-Module/ModuleImp.h"

namespace Tamsel {

bool ModuleImp::InstanceMutexLocked_SetConfig(Config* config) {
  // All three repairs run, whatever the first ones found.
  bool audioRepaired = Fix_Config_AudioMonitorDeviceUid(config);
  bool displayRepaired = Fix_Config_VideoMonitorDisplayUid(config);
  bool recordRepaired = FixConfig(config);
  Config oldConfig;
  {
    std::lock_guard configLock(_configMutex);
    oldConfig = _config;
    _config = *config;
    // Written on every call, changed or not.
    _factories.writeConfig(_config);
  }
  if (oldConfig != *config) InstanceMutexLocked_HandleConfigChanged(oldConfig, *config);
  return audioRepaired || displayRepaired || recordRepaired;
}

// A changed stream key or simulcast flag takes effect at the next start of streaming, a changed
// switch delay at the next start of the plug-in; the frame rate, the encoder and the monitor
// window's frame are only stored.
void ModuleImp::InstanceMutexLocked_HandleConfigChanged(const Config& oldConfig, const Config& newConfig) {
  bool videoBitrateChanged = oldConfig.videoBitrate != newConfig.videoBitrate;
  bool audioBitrateChanged = oldConfig.audioBitrate != newConfig.audioBitrate;
  if ((videoBitrateChanged || audioBitrateChanged) && _streamer) {
    _streamer->UpdateBitrates(newConfig, videoBitrateChanged, audioBitrateChanged);
  }
  if (oldConfig.audioMonitorDeviceUid != newConfig.audioMonitorDeviceUid) {
    InstanceMutexLocked_ResolveAudioMonitorDevice(newConfig);
  }
  if (oldConfig.videoMonitorDisplayUid != newConfig.videoMonitorDisplayUid && _videoMonitorManager) {
    _videoMonitorManager->SetConfigDisplayUid(newConfig.videoMonitorDisplayUid);
  }
  if (oldConfig.volume != newConfig.volume) {
    if (_streamer) _streamer->UpdateVolume(newConfig);
    if (_audioMonitor) _audioMonitor->UpdateVolume(newConfig);
  }
  if (oldConfig.streamingMode != newConfig.streamingMode) {
    InstanceMutexLocked_ApplyUserStreamingMode(newConfig.streamingMode);
  }
}

}  // namespace Tamsel
