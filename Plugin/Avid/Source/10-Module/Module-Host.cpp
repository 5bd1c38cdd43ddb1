// The host handler's events: the editor's pictures, its playback clock and the plug-in's status.
// They come on editor threads; all but the pictures with the host handler's mutex held.
//
// The host handler outlives the muxer, the video monitor and its pipeline, screen capture and the
// control server, so every call from here to them that is made without the instance mutex goes
// through WithComponent (or holds the reader side of _componentsMutex): a picture sent during the
// shut-down finds each either alive or gone, never being destroyed.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "10-Module/ModuleImp.h"

namespace Tamsel {

void ModuleImp::HostHandler_SetNotificationCallbackQ(HWSDK::IHWSDKNotification* notificationQ,
                                                     HWSDK::INotifyParams_TOFCallback* tofCallbackParamsQ) {
  WithComponent(_muxer, [&](Muxer& muxer) { muxer.SetNotificationCallbackQ(notificationQ, tofCallbackParamsQ); });
}

void ModuleImp::HostHandler_SetAudioCallbacksQ(HWSDK::IAudio_Callbacks* audioCallbacksQ) {
  WithComponent(_muxer, [&](Muxer& muxer) { muxer.SetAudioCallbacksQ(audioCallbacksQ); });
}

void ModuleImp::HostHandler_SetFpsInfo(const FpsInfo& fpsInfo) {
  WithComponent(_muxer, [&](Muxer& muxer) { muxer.SetSendroFpsInfo(fpsInfo); });
}

void ModuleImp::HostHandler_ClearMuxer() {
  WithComponent(_muxer, [](Muxer& muxer) { muxer.Clear(); });
}

void ModuleImp::HostHandler_HandleResetBuffers() {
  WithComponent(_muxer, [](Muxer& muxer) { muxer.HandleResetBuffers(); });
}

void ModuleImp::HostHandler_SetVideoUnavailable(bool videoUnavailable) {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  if (_tvuTracker) _tvuTracker->ModuleInstanceMutexLocked_SetSendroVideoUnavailable(videoUnavailable);
}

void ModuleImp::HostHandler_StartClock() {
  {
    std::lock_guard instanceLock(_moduleInstanceMutex);
    InstanceMutexLocked_HandleClockStartedOrStopped(true);
  }
  // The muxer's clock is started outside the instance mutex.
  WithComponent(_muxer, [](Muxer& muxer) { muxer.StartClock(); });
}

void ModuleImp::HostHandler_StopClock() {
  {
    std::lock_guard instanceLock(_moduleInstanceMutex);
    InstanceMutexLocked_HandleClockStartedOrStopped(false);
  }
  WithComponent(_muxer, [](Muxer& muxer) { muxer.StopClock(); });
}

// The effective streaming mode follows the clock only once the mode switcher reports that the
// switch delay has passed.
void ModuleImp::InstanceMutexLocked_HandleClockStartedOrStopped(bool isClockRunning) {
  _isClockRunning = isClockRunning;
  if (_streamingModeSwitcher) {
    if (isClockRunning) {
      _streamingModeSwitcher->HandleClockStarted();
    } else {
      _streamingModeSwitcher->HandleClockStopped();
    }
  }
  InstanceMutexLocked_UpdateScreenCapture();
}

void ModuleImp::HostHandler_HandleVideoFrame(VideoFrame&& videoFrame) {
  {
    std::lock_guard instanceLock(_moduleInstanceMutex);
    if (_tvuTracker) _tvuTracker->ModuleInstanceMutexLocked_HandleSendroVideoFrameReceived();
  }
  // The conversion reports the editor's buffer complete; a picture that could not be read goes no
  // further.
  VideoFrame frame(std::move(videoFrame));
  frame.Unchecked_InPlaceConvertIfNeeded();
  if (!frame.IsPresent()) return;
  // The monitor gets a handle on the same picture, not a copy of its pixels.
  VideoFrame monitorFrame(frame);
  std::shared_lock ownersLock(_componentsMutex);
  if (_muxer) _muxer->HandleVideoFrame(std::move(frame));
  if (_videoMonitorPipeline) _videoMonitorPipeline->PushVideoFrame(std::move(monitorFrame));
}

void ModuleImp::HostHandler_HandlePreloadedVideoFrames(std::vector<VideoFrame>&& videoFrames) {
  std::vector<VideoFrame> frames(std::move(videoFrames));
  for (VideoFrame& frame : frames) frame.Unchecked_InPlaceConvertIfNeeded();
  std::erase_if(frames, [](const VideoFrame& frame) { return !frame.IsPresent(); });
  if (frames.empty()) return;
  std::shared_lock ownersLock(_componentsMutex);
  if (_videoMonitorPipeline) {
    for (const VideoFrame& frame : frames) _videoMonitorPipeline->PushVideoFrame(VideoFrame(frame));
  }
  if (_muxer) _muxer->HandlePreloadedVideoFrames(std::move(frames));
}

void ModuleImp::HostHandler_HandlePluginStatusChanged(PluginStatus pluginStatus) {
  PluginStatus oldStatus;
  {
    std::lock_guard configLock(_configMutex);
    oldStatus = std::exchange(_pluginStatus, pluginStatus);
  }
  bool videoBecameEnabled = !oldStatus.videoEnabled && pluginStatus.videoEnabled;
  bool videoBecameDisabled = oldStatus.videoEnabled && !pluginStatus.videoEnabled;
  if (videoBecameDisabled) {
    std::lock_guard instanceLock(_moduleInstanceMutex);
    if (_tvuTracker) _tvuTracker->ModuleInstanceMutexLocked_HandlePluginVideoBecameDisabled();
  }
  // The rest without the instance mutex; the panel shows both flags.
  std::shared_lock ownersLock(_componentsMutex);
  if (_webServer) _webServer->HandleCombinedChanged();
  if (videoBecameEnabled) {
    if (_guiStreamer) _guiStreamer->RequestShareableContent();
    if (_videoMonitorManager) _videoMonitorManager->HandlePluginEnabledFlagPotentiallyChanged(true);
    // The pipeline asks for the monitor window's handle on this thread, inside Start.
    if (_videoMonitorPipeline) _videoMonitorPipeline->Start();
    return;
  }
  if (_videoMonitorManager) _videoMonitorManager->HandlePluginEnabledFlagPotentiallyChanged(pluginStatus.videoEnabled);
  if (videoBecameDisabled && _videoMonitorPipeline) _videoMonitorPipeline->Stop();
}

void ModuleImp::HostHandler_AsyncShowConfigureAlert() {
  // The editor shows the plug-in's panel itself: tell the user where to find it. Not for the panel.
  _factories.asyncShowAlert(AlertStyle::Information, "",
                            "To control the Tamsel plugin please select Tools > Tamsel in the main menu.",
                            std::nullopt);
}

bool ModuleImp::HostHandler_IsControlServerListening() { return _isControlServerListening; }

void ModuleImp::HostHandler_AsyncShowControlServerUnavailableAlert() {
  // Not for the panel either: there is none without the server. The server starts with the plug-in,
  // so only a restart of the editor, once the port is free, brings the panel back.
  const std::string message = fmt::format(
      "Another program is using port {}, which the Tamsel plugin needs for its control panel. Please quit that "
      "program, then restart Avid Media Composer.",
      kWebServerPort);
  _factories.asyncShowAlert(AlertStyle::Error, "Control Panel Unavailable", message.c_str(), std::nullopt);
}

}  // namespace Tamsel
