// The module hub: owns the settings, the plug-in status, the streaming status and every component
// of the plug-in, and implements every component's delegate, so that no component ever calls
// another: each event reaches one of the hub's handlers, which decides under the hub's locks what
// the other components must do.
//
// The implementation is split by concern:
//   Module.cpp                members, start-up and shut-down, the monitor-device helpers
//   Module-Host.cpp           the host handler's events: pictures, clock, plug-in status
//   Module-Streaming.cpp      muxer and streamer, the user's streaming switch, stop causes, alerts
//   Module-StreamingMode.cpp  the effective streaming mode and the no-video tracker
//   Module-ScreenCapture.cpp  screen capture's pictures and errors
//   Module-Settings.cpp       settings changes and how they are applied
//   Module-Monitors.cpp       audio output devices, displays and the video monitor
//   Module-WebServer.cpp      the control server's requests
//   Module-Watchers.cpp       the panel, sleep and focus watchers
//
// Locks, outermost first (components' own locks in brackets):
//   [the host handler's mutex, the streamer's pipeline mutex, screen capture's delegate mutex
//    (shared), the no-video tracker's liveness mutex, the sleep and focus watchers' delegate
//    mutexes: each held by its component while it reports]
//   _moduleInstanceMutex  recursive; held by every stateful handler for its whole body
//   _componentsMutex      reader side around a call, made without the instance mutex, to a
//                         component that may go before the caller (host pictures reach the muxer,
//                         which goes before the host handler); writer side, with the instance mutex,
//                         where an owner changes
//   [the muxer's data mutex; the video monitor's, control server's and panel watcher's mutexes]
//   _configMutex          _config, _pluginStatus, _streamingStatus for readers on other threads
//   [the streamer's command mutex, the mode switcher's mutex]
//   the alert queue's mutex
// No handler takes the instance mutex while it holds the reader side of _componentsMutex. The
// muxer asks for the streamer's start and stop from inside Muxer::SetUserStreaming, holding its
// data mutex, on the thread that already holds the instance mutex: the one re-entry the recursive
// mutex exists for. The control server fills its documents without the instance mutex, so a
// document never waits for a streaming handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "01-Base1/Check.h"
#include "01-Base1/RecursiveSharedMutex.h"
#include "04-Monitors/AudioMonitor.h"
#include "04-Monitors/AudioOutputDeviceManager-Linux.h"
#include "04-Monitors/DisplayManager-Avid-Linux.h"
#include "04-Monitors/VideoMonitorManager.h"
#include "06-Common/AppFocusWatcher.h"
#include "06-Common/GuiStreamer.h"
#include "06-Common/Muxer.h"
#include "06-Common/PanelWatcher.h"
#include "06-Common/ReportableAlert.h"
#include "06-Common/SleepWatcher.h"
#include "06-Common/Streamer.h"
#include "06-Common/StreamingModeSwitcher.h"
#include "06-Common/TvuTracker.h"
#include "06-Common/VideoMonitorPipeline-Avid.h"
#include "06-Common/WebServer.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "10-Module/Module.h"
#include "10-Module/ModuleFactories.h"
#include "Settings/Config.h"
#include "Settings/GstreamerSupport.h"
#include "Settings/StreamingStatus.h"
#include "Settings/UserStreamingMode.h"

namespace Tamsel {

// The plug-in's version, as the panel shows it.
inline constexpr const char* kVersionString = "1.1.9";

// What ValidateStreamKey finds.
enum class StreamKeyValidation : int {
  Valid = 0,
  Missing = 1,
  UnsupportedDestination = 2,
};

// The entered stream key, white space removed, judged as a destination: a service key, or a URL on
// the service's domain whose scheme the streamer can send to.
StreamKeyValidation ValidateStreamKey(std::string streamKey);

class ModuleImp : public virtual Module,
                  public virtual AudioOutputDeviceManagerDelegate,
                  public virtual DisplayManagerDelegate,
                  public virtual HostHandlerDelegate,
                  public virtual VideoMonitorManagerDelegate,
                  public virtual GuiStreamer::InstanceDelegate,
                  public virtual StreamerDelegate,
                  public virtual MuxerDelegate,
                  public virtual VideoMonitorPipelineDelegate,
                  public virtual WebServerDelegate,
                  public virtual PanelWatcherDelegate,
                  public virtual StreamingModeSwitcherDelegate,
                  public virtual SleepWatcherDelegate,
                  public virtual AppFocusWatcherDelegate,
                  public virtual TvuTrackerDelegate {
 public:
  ModuleImp(IACFUnknown* unknownHost, IACFSingletonManager* singletonManager, ModuleFactories factories);
  ~ModuleImp() override;
  ModuleImp(const ModuleImp&) = delete;
  ModuleImp& operator=(const ModuleImp&) = delete;

  // AudioOutputDeviceManagerDelegate
  void AudioOutputDeviceManager_HandleDeviceListChanged(bool defaultDeviceChanged) override;
  void AudioOutputDeviceManager_HandleDefaultDeviceChanged() override;

  // DisplayManagerDelegate
  void DisplayManager_HandleDisplaysChanged() override;

  // HostHandlerDelegate
  void HostHandler_SetNotificationCallbackQ(HWSDK::IHWSDKNotification* notificationQ,
                                            HWSDK::INotifyParams_TOFCallback* tofCallbackParamsQ) override;
  void HostHandler_SetAudioCallbacksQ(HWSDK::IAudio_Callbacks* audioCallbacksQ) override;
  void HostHandler_SetFpsInfo(const FpsInfo& fpsInfo) override;
  void HostHandler_SetVideoUnavailable(bool videoUnavailable) override;
  void HostHandler_StartClock() override;
  void HostHandler_StopClock() override;
  void HostHandler_HandleVideoFrame(VideoFrame&& videoFrame) override;
  void HostHandler_HandlePreloadedVideoFrames(std::vector<VideoFrame>&& videoFrames) override;
  void HostHandler_HandlePluginStatusChanged(PluginStatus pluginStatus) override;
  void HostHandler_ClearMuxer() override;
  void HostHandler_HandleResetBuffers() override;
  void HostHandler_AsyncShowConfigureAlert() override;
  bool HostHandler_IsControlServerListening() override;
  void HostHandler_AsyncShowControlServerUnavailableAlert() override;

  // VideoMonitorManagerDelegate
  void VideoMonitorManager_HandleConfigDisplayUidPotentiallyChanged(std::string uid) override;
  void VideoMonitorManager_UpdateConfigVideoMonitorWindowFrameQe(std::string frameText) override;
  void VideoMonitorManager_HandleVideoMonitorWindowAppeared() override;

  // GuiStreamer::InstanceDelegate
  void GuiStreamer_HandleError(GuiStreamer::ErrorKind errorKind, const std::string& message) override;
  void GuiStreamer_HandleCaptureStarted() override;
  void GuiStreamer_HandleCaptureStopped() override;
  void GuiStreamer_HandleContentFilterUpdated() override;
  void GuiStreamer_HandleVideoFrame(BufferedVideoFrame videoFrame) override;
  void GuiStreamer_HandleHostWindowDisplayUidPotentiallyChanged(const std::string& displayUid) override;

  // StreamerDelegate
  void Streamer_HandleStreamingStartupProgress(int64_t startId, StreamingStartupProgress progress) override;
  void Streamer_HandleStreamingStartupFailed(int64_t startId) override;
  void Streamer_HandleError(std::string message) override;

  // MuxerDelegate
  HostHandlerSharedData* Muxer_GetSharedDataPtr() override;
  void Muxer_SetGuiStreamerFpsInfo(const FpsInfo& fpsInfo) override;
  int64_t Muxer_StartStreamer(double fps) override;
  void Muxer_StopStreamer() override;
  void Muxer_SetStreamerFps(double fps) override;
  void Muxer_NotifyAudioMonitorPlaybackWillStart() override;
  void Muxer_NotifyAudioMonitorPlaybackDidStop() override;
  void Muxer_EmitFrameToStream(const VideoFrame& videoFrame, const AudioFrame& audioFrame) override;
  void Muxer_EmitMonitorAudioFrame(const AudioFrame& audioFrame) override;
  void Muxer_HandleClockTick() override;

  // VideoMonitorPipelineDelegate
  void VideoMonitorPipeline_HandleError(std::string message) override;
  VideoMonitorWindowHandle VideoMonitorPipeline_GetVideoMonitorWindowHandle() override;

  // WebServerDelegate
  void WebServer_BgFillConfig(Config* config) override;
  void WebServer_BgFillCombined(Config* config, PluginStatus* pluginStatus, StreamingStatus* streamingStatus,
                                std::vector<AudioOutputDevice>* audioOutputDevices, std::vector<Display>* displays,
                                std::string* versionString, std::string* osVersionString,
                                std::string* hostVersionString, std::vector<ReportableAlert>* alerts) override;
  bool WebServer_BgSetConfig(Config* config) override;
  void WebServer_BgSetUserStreaming(bool on) override;
  void WebServer_BgHandlePanelStartedWatchingCombined() override;
  void WebServer_BgHandlePanelStoppedWatchingCombined() override;
  void WebServer_BgHandleOpenUrlRequest(OpenUrlRequestKind kind) override;

  // PanelWatcherDelegate
  void PanelWatcher_StopStreamingIfNeededDueToPanelClosure() override;

  // StreamingModeSwitcherDelegate
  void StreamingModeSwitcher_FillConfig(Config* config) override;
  void StreamingModeSwitcher_BgHandlePotentialEffectiveStreamingModeSwitch(bool isClockRunning) override;

  // SleepWatcherDelegate
  void SleepWatcher_HandleWillSleep(bool* wasUserStreaming) override;
  void SleepWatcher_HandleDidWakeUp(bool wasUserStreaming) override;

  // AppFocusWatcherDelegate
  void AppFocusWatcher_HandleAppActiveChanged(bool isActive) override;

  // TvuTrackerDelegate
  void TvuTracker_Lock_ModuleInstanceMutex() override;
  void TvuTracker_Unlock_ModuleInstanceMutex() override;
  bool TvuTracker_ModuleInstanceMutexLocked_IsSendroVideoUnavailable() override;
  void TvuTracker_SetMuxerSendroVideoUnavailable(bool unavailable) override;
  void TvuTracker_SetMuxerPotentiallyPendingTvu(bool pending) override;
  void TvuTracker_AsyncShowTvuAlert() override;

  // The user's streaming switch, with the instance mutex held. `notifyPanel` wakes watching panels.
  void InstanceMutexLocked_SetUserStreaming(bool on, bool notifyPanel);
  // The one way the settings change after start-up: repairs `*config` in place, stores it, writes
  // "Config.json" and applies what changed. Returns whether the repair changed the record.
  bool InstanceMutexLocked_SetConfig(Config* config);

 private:
  // Start-up and shut-down (Module.cpp).
  void Start(IACFUnknown* unknownHost, IACFSingletonManager* singletonManager);
  void LoadConfig();
  void StartVideoMonitorManager();
  void RepairConfigIdentifiers();
  void ApplyEffectiveStreamingModeAtStart();
  void ShutDown() noexcept;
  void StopCaptureForShutDown() noexcept;

  // Installs a component made outside every lock, and takes one out to be destroyed outside every
  // lock: a handler that runs meanwhile finds the owner either empty or holding a live component.
  template <typename Component>
  void InstallComponent(std::unique_ptr<Component>& owner, std::unique_ptr<Component> component);
  template <typename Component>
  void DestroyComponent(std::unique_ptr<Component>& owner) noexcept;
  // Calls `function` with the component, if it exists, without the instance mutex.
  template <typename Component, typename Function>
  void WithComponent(const std::unique_ptr<Component>& owner, Function&& function);

  bool Fix_Config_AudioMonitorDeviceUid(Config* config);
  bool Fix_Config_VideoMonitorDisplayUid(Config* config);
  std::optional<AudioOutputDevice> MakeAudioMonitorDeviceQ(const std::string& uid);
  void InstanceMutexLocked_ResolveAudioMonitorDevice(const Config& config);
  Config CopyConfig();

  // Monitors (Module-Monitors.cpp).
  void InstanceMutexLocked_PassDisplaysToVideoMonitor();

  // Settings (Module-Settings.cpp).
  void InstanceMutexLocked_HandleConfigChanged(const Config& oldConfig, const Config& newConfig);

  // The host's clock (Module-Host.cpp).
  void InstanceMutexLocked_HandleClockStartedOrStopped(bool isClockRunning);

  // What the stream shows (Module-StreamingMode.cpp).
  void InstanceMutexLocked_ApplyUserStreamingMode(UserStreamingMode userStreamingMode);
  void InstanceMutexLocked_UpdateScreenCapture();

  // Streaming (Module-Streaming.cpp).
  void InstanceMutexLocked_SwitchUserStreamingOn();
  void InstanceMutexLocked_StopStreamingForCause(bool notifyPanel);
  void InstanceMutexLocked_ApplyStreamingStatus(StreamingStatus status);
  // Queues the alert for the panel, then shows it.
  void QueueAndShowAlert(const char* title, const char* message);
  // Queues the alert for the panel's next combined document.
  void ReportErrorAlert(const char* title, const char* message);
  void ShowStreamingErrorAlertOnce(std::unique_lock<std::recursive_mutex>& instanceLock);

  // Screen capture (Module-ScreenCapture.cpp).
  void ShowGuiStreamerErrorAlert(GuiStreamer::ErrorKind errorKind, const std::string& message);

  const ModuleFactories _factories;

  // Declared before the component owners, so that they outlive every component that uses them.
  std::recursive_mutex _moduleInstanceMutex;
  RecursiveSharedMutex _componentsMutex;
  std::mutex _configMutex;

  // Written with _moduleInstanceMutex and _configMutex held; read with either.
  Config _config;
  StreamingStatus _streamingStatus = StreamingStatus::NotStreaming;
  // Guarded by _configMutex.
  PluginStatus _pluginStatus;

  // The following are guarded by _moduleInstanceMutex.
  bool _isShuttingDown = false;
  UserStreamingMode _userStreamingMode = UserStreamingMode::Automatic;
  bool _isClockRunning = false;
  EffectiveStreamingMode _effectiveStreamingMode = EffectiveStreamingMode::Sendro;
  bool _isUserStreaming = false;
  bool _streamingErrorAlertShown = false;
  // The start-up that the streamer is working on; reports of any other are stale.
  std::optional<int64_t> _currentStartIdQ;

  // Whether the control server started on its port; set once, at start-up.
  std::atomic<bool> _isControlServerListening = false;
  // True until a panel first watches.
  std::atomic<bool> _panelNeverWatched = true;
  // Limits the alert of a capture that cannot work at all, while the user does not stream, to once
  // before a panel first watches and once after.
  std::atomic<bool> _guiPrivacyAlertShown = false;
  // Alerts on their way to the panel; bounded, its own mutex innermost.
  ReportableAlertQueue _reportableAlerts;

  // The no-video tracker as the answer of its alert's checkbox finds it: the answer may come on
  // the main queue after the tracker, or the whole hub, is gone.
  struct TvuTrackerLink {
    std::mutex mutex;
    TvuTracker* trackerQ = nullptr;  // guarded by mutex
  };
  const std::shared_ptr<TvuTrackerLink> _tvuTrackerLinkSp = std::make_shared<TvuTrackerLink>();

  // Component owners, made by the constructor in this order and emptied by the destructor; each is
  // written with _moduleInstanceMutex and the writer side of _componentsMutex held.
  std::unique_ptr<AudioOutputDeviceManager> _audioOutputDeviceManager;
  std::unique_ptr<DisplayManager> _displayManager;
  std::unique_ptr<HostHandler> _hostHandler;
  std::unique_ptr<GstreamerSupport> _gstreamerSupport;
  std::unique_ptr<VideoMonitorManager> _videoMonitorManager;
  std::unique_ptr<GuiStreamer::Instance> _guiStreamer;
  std::unique_ptr<Streamer> _streamer;
  std::unique_ptr<AudioMonitor> _audioMonitor;
  std::unique_ptr<Muxer> _muxer;
  std::unique_ptr<VideoMonitorPipeline> _videoMonitorPipeline;
  std::unique_ptr<WebServer> _webServer;
  std::unique_ptr<PanelWatcher> _panelWatcher;
  std::unique_ptr<StreamingModeSwitcher> _streamingModeSwitcher;
  std::unique_ptr<SleepWatcher> _sleepWatcher;
  std::unique_ptr<AppFocusWatcher> _appFocusWatcher;
  std::unique_ptr<TvuTracker> _tvuTracker;
};

template <typename Component>
void ModuleImp::InstallComponent(std::unique_ptr<Component>& owner, std::unique_ptr<Component> component) {
  Check(component != nullptr);
  std::lock_guard instanceLock(_moduleInstanceMutex);
  std::lock_guard ownersLock(_componentsMutex);
  owner = std::move(component);
}

template <typename Component>
void ModuleImp::DestroyComponent(std::unique_ptr<Component>& owner) noexcept {
  std::unique_ptr<Component> component;
  {
    std::lock_guard instanceLock(_moduleInstanceMutex);
    std::lock_guard ownersLock(_componentsMutex);
    component = std::move(owner);
  }
  // Outside every lock: the component's threads may still be finishing a call into the hub.
  component.reset();
}

template <typename Component, typename Function>
void ModuleImp::WithComponent(const std::unique_ptr<Component>& owner, Function&& function) {
  std::shared_lock ownersLock(_componentsMutex);
  if (owner) function(*owner);
}

}  // namespace Tamsel
