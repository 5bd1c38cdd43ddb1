// The hub's members, its start-up and its shut-down.
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "10-Module/ModuleImp.h"

namespace Tamsel {

std::unique_ptr<Module> CreateModuleUp(IACFUnknown* unknownHost, IACFSingletonManager* singletonManager,
                                       ModuleFactories factories) {
  return std::make_unique<ModuleImp>(unknownHost, singletonManager, std::move(factories));
}

ModuleImp::ModuleImp(IACFUnknown* unknownHost, IACFSingletonManager* singletonManager, ModuleFactories factories)
    : _factories(std::move(factories)) {
  try {
    Start(unknownHost, singletonManager);
  } catch (...) {
    // What was made goes in the shut-down order, while the locks it may still use exist.
    DebugLog("Tamsel::ModuleImp::ModuleImp: Error: the start-up failed");
    ShutDown();
    throw;
  }
}

ModuleImp::~ModuleImp() { ShutDown(); }

void ModuleImp::Start(IACFUnknown* unknownHost, IACFSingletonManager* singletonManager) {
  LoadConfig();
  InstallComponent(_displayManager, _factories.createDisplayManagerUp(this));
  InstallComponent(_hostHandler, _factories.createHostHandlerUp(unknownHost, singletonManager, this));
  InstallComponent(_gstreamerSupport, _factories.createGstreamerSupportUp());
  StartVideoMonitorManager();
  InstallComponent(_guiStreamer, _factories.createGuiStreamerUp(this));
  InstallComponent(_streamer, _factories.createStreamerUp(this));
  InstallComponent(_audioMonitor, _factories.createAudioMonitorUp());
  InstallComponent(_muxer, _factories.createMuxerUp(this));
  InstallComponent(_videoMonitorPipeline, _factories.createVideoMonitorPipelineUp(this));
  InstallComponent(_audioOutputDeviceManager, _factories.createAudioOutputDeviceManagerUp(this));
  RepairConfigIdentifiers();
  {
    std::lock_guard instanceLock(_moduleInstanceMutex);
    InstanceMutexLocked_ResolveAudioMonitorDevice(CopyConfig());
  }
  // From here on control requests may arrive on the server's threads.
  InstallComponent(_webServer, _factories.createWebServerUp(this));
  // Where another program holds the port, the server did not start, and every panel would reach
  // that program: the device opens none, and a host that shows the panel's address must know too.
  const int controlServerPortQz = _webServer->GetPortQz();
  _isControlServerListening = controlServerPortQz > 0;
  _factories.reportControlServerPortToHost(controlServerPortQz);
  InstallComponent(_panelWatcher, _factories.createPanelWatcherUp(this));
  InstallComponent(_streamingModeSwitcher, _factories.createStreamingModeSwitcherUp(this));
  InstallComponent(_sleepWatcher, _factories.createSleepWatcherUp(this));
  InstallComponent(_appFocusWatcher, _factories.createAppFocusWatcherUp(this));
  InstallComponent(_tvuTracker, _factories.createTvuTrackerUp(this));
  {
    std::lock_guard linkLock(_tvuTrackerLinkSp->mutex);
    _tvuTrackerLinkSp->trackerQ = _tvuTracker.get();
  }
  ApplyEffectiveStreamingModeAtStart();
}

// The settings of "Config.json", repaired but not written back; the defaults, written, when there
// is no file yet.
void ModuleImp::LoadConfig() {
  Config config;
  if (_factories.doesConfigFileExist()) {
    config = _factories.readConfig();
    FixConfig(&config);
  } else {
    config = MakeDefaultConfig();
    _factories.writeConfig(config);
  }
  std::lock_guard instanceLock(_moduleInstanceMutex);
  std::lock_guard configLock(_configMutex);
  _config = std::move(config);
}

// The manager starts from the displays, the configured display and the saved window frame.
void ModuleImp::StartVideoMonitorManager() {
  InstallComponent(_videoMonitorManager, _factories.createVideoMonitorManagerUp(this));
  std::lock_guard instanceLock(_moduleInstanceMutex);
  InstanceMutexLocked_PassDisplaysToVideoMonitor();
  Config config = CopyConfig();
  _videoMonitorManager->SetConfigDisplayUid(config.videoMonitorDisplayUid);
  _videoMonitorManager->SetConfigWindowFrameQe(config.videoMonitorWindowFrameQe);
}

// The monitor identifiers checked against the devices and displays that exist now. Only a
// repaired identifier rewrites the file.
void ModuleImp::RepairConfigIdentifiers() {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  Config config = CopyConfig();
  bool audioRepaired = Fix_Config_AudioMonitorDeviceUid(&config);
  bool displayRepaired = Fix_Config_VideoMonitorDisplayUid(&config);
  if (!audioRepaired && !displayRepaired) return;
  {
    std::lock_guard configLock(_configMutex);
    _config = config;
    _factories.writeConfig(_config);
  }
  // The manager acts on the display the settings name, not on the one that vanished.
  if (displayRepaired) _videoMonitorManager->SetConfigDisplayUid(config.videoMonitorDisplayUid);
}

void ModuleImp::ApplyEffectiveStreamingModeAtStart() {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  _userStreamingMode = _config.streamingMode;
  _effectiveStreamingMode = Make_EffectiveStreamingMode_From_UserStreamingMode(_userStreamingMode, _isClockRunning);
  _muxer->SetEffectiveStreamingMode(_effectiveStreamingMode);
}

void ModuleImp::ShutDown() noexcept {
  {
    std::lock_guard instanceLock(_moduleInstanceMutex);
    _isShuttingDown = true;
  }
  DestroyComponent(_appFocusWatcher);
  {
    std::lock_guard linkLock(_tvuTrackerLinkSp->mutex);
    _tvuTrackerLinkSp->trackerQ = nullptr;
  }
  // A delayed check of the tracker that runs now finishes first; later ones do nothing. Without the
  // instance mutex, which that check takes.
  if (_tvuTracker) _tvuTracker->PrepareForDestruction();
  DestroyComponent(_tvuTracker);
  DestroyComponent(_sleepWatcher);
  DestroyComponent(_streamingModeSwitcher);
  DestroyComponent(_panelWatcher);
  DestroyComponent(_webServer);
  StopCaptureForShutDown();
  DestroyComponent(_videoMonitorPipeline);
  DestroyComponent(_muxer);
  DestroyComponent(_audioMonitor);
  DestroyComponent(_streamer);
  DestroyComponent(_guiStreamer);
  DestroyComponent(_videoMonitorManager);
  DestroyComponent(_gstreamerSupport);
  DestroyComponent(_hostHandler);
  DestroyComponent(_displayManager);
  DestroyComponent(_audioOutputDeviceManager);
}

// Screen capture stops feeding the muxer before the muxer goes; pictures it still delivers while
// its stop completes find the muxer gone and are dropped. Nothing starts it again from here on.
void ModuleImp::StopCaptureForShutDown() noexcept {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  if (_guiStreamer) _guiStreamer->StopStreamingIfNeeded();
}

bool ModuleImp::Fix_Config_AudioMonitorDeviceUid(Config* config) {
  std::vector<AudioOutputDevice> devices;
  std::optional<AudioOutputDevice> defaultDeviceQ;
  // A list that could not be read says nothing about which devices exist: the user's choice stays.
  if (!_audioOutputDeviceManager || !_audioOutputDeviceManager->FillDevices(&devices, &defaultDeviceQ)) {
    return false;
  }
  std::optional<std::string> uidQ = FixAudioMonitorDeviceUid(devices, config->audioMonitorDeviceUid);
  if (!uidQ) return false;
  config->audioMonitorDeviceUid = std::move(*uidQ);
  return true;
}

bool ModuleImp::Fix_Config_VideoMonitorDisplayUid(Config* config) {
  std::vector<Display> displays;
  // A list that could not be read says nothing about which displays exist: the user's choice stays.
  if (!_displayManager || !_displayManager->FillDisplays(&displays)) return false;
  std::optional<std::string> uidQ = FixDisplayUid(displays, config->videoMonitorDisplayUid);
  if (!uidQ) return false;
  config->videoMonitorDisplayUid = std::move(*uidQ);
  return true;
}

// "-" is no device, "~" the desktop's default device, anything else the listed device of that uid.
std::optional<AudioOutputDevice> ModuleImp::MakeAudioMonitorDeviceQ(const std::string& uid) {
  if (uid == Get_Config_AudioMonitorDeviceUid_None() || !_audioOutputDeviceManager) return std::nullopt;
  std::vector<AudioOutputDevice> devices;
  std::optional<AudioOutputDevice> defaultDeviceQ;
  _audioOutputDeviceManager->FillDevices(&devices, &defaultDeviceQ);
  if (uid == Get_Config_AudioMonitorDeviceUid_Default()) return defaultDeviceQ;
  for (AudioOutputDevice& device : devices) {
    if (device.uid == uid) return std::move(device);
  }
  return std::nullopt;
}

// The audio monitor plays on the configured device, and the muxer feeds it only when there is one.
void ModuleImp::InstanceMutexLocked_ResolveAudioMonitorDevice(const Config& config) {
  std::optional<AudioOutputDevice> deviceQ = MakeAudioMonitorDeviceQ(config.audioMonitorDeviceUid);
  if (_audioMonitor) _audioMonitor->SetAudioOutputDeviceQ(config, deviceQ);
  if (_muxer) _muxer->SetAudioMonitorEnabled(deviceQ.has_value());
}

Config ModuleImp::CopyConfig() {
  std::lock_guard configLock(_configMutex);
  return _config;
}

}  // namespace Tamsel
