// The stream: the muxer's and the streamer's reports, the user's streaming switch, the causes that
// stop streaming and the alerts they raise.
//
// The muxer's threads end before the streamer, the audio monitor and screen capture go (the muxer
// is destroyed first), so the muxer's calls to them need no lock of the hub. The video monitor
// pipeline goes before the muxer: the clock's ticks reach it through WithComponent.
#include <utility>

#include "01-Base1/Check.h"
#include "05-Base3/StreamKeyHelpers.h"
#include "10-Module/ModuleImp.h"
#include "StreamService/StreamUrlFetcher.h"

namespace Tamsel {
namespace {

constexpr const char* kStreamingErrorTitle = "Streaming Error";
constexpr const char* kStreamingErrorMessage =
    "Please check that your Stream Key is valid and that you're connected to the internet.";

}  // namespace

StreamKeyValidation ValidateStreamKey(std::string streamKey) {
  InPlaceTrimStdString(&streamKey);
  if (streamKey.empty()) return StreamKeyValidation::Missing;
  if (IsTamselStreamKey(streamKey.c_str())) return StreamKeyValidation::Valid;
  // A URL on the service's domain must also name a transport the streamer has; any other scheme
  // would only fail once the stream starts.
  if (IsStreamKeyUrlLike(streamKey) && GetStreamKeyProtocolQ(streamKey)) return StreamKeyValidation::Valid;
  return StreamKeyValidation::UnsupportedDestination;
}

// --- Muxer ------------------------------------------------------------------------------------

HostHandlerSharedData* ModuleImp::Muxer_GetSharedDataPtr() {
  // The host handler is made before the muxer and goes after it.
  Check(_hostHandler != nullptr);
  return _hostHandler->GetSharedDataPtr();
}

void ModuleImp::Muxer_SetGuiStreamerFpsInfo(const FpsInfo& fpsInfo) {
  if (_guiStreamer) _guiStreamer->UpdateFps(fpsInfo);
}

int64_t ModuleImp::Muxer_StartStreamer(double fps) {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  if (!_streamer) return 0;
  auto [startId, status] = _streamer->Start(CopyConfig(), fps);
  _currentStartIdQ = startId;
  InstanceMutexLocked_ApplyStreamingStatus(status);
  return startId;
}

void ModuleImp::Muxer_StopStreamer() {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  _currentStartIdQ.reset();
  if (_streamer) InstanceMutexLocked_ApplyStreamingStatus(_streamer->Stop());
}

void ModuleImp::Muxer_SetStreamerFps(double fps) {
  if (_streamer) _streamer->UpdateFps(fps);
}

void ModuleImp::Muxer_NotifyAudioMonitorPlaybackWillStart() {
  if (_audioMonitor) _audioMonitor->HandlePlaybackWillStart();
}

void ModuleImp::Muxer_NotifyAudioMonitorPlaybackDidStop() {
  if (_audioMonitor) _audioMonitor->HandlePlaybackDidStop();
}

void ModuleImp::Muxer_EmitFrameToStream(const VideoFrame& videoFrame, const AudioFrame& audioFrame) {
  if (_streamer) _streamer->PushFrame(videoFrame, audioFrame);
}

void ModuleImp::Muxer_EmitMonitorAudioFrame(const AudioFrame& audioFrame) {
  if (_audioMonitor) _audioMonitor->PushAudioFrame(audioFrame);
}

void ModuleImp::Muxer_HandleClockTick() {
  WithComponent(_videoMonitorPipeline, [](VideoMonitorPipeline& pipeline) { pipeline.HandleClockTick(); });
}

// --- Streamer ---------------------------------------------------------------------------------

void ModuleImp::Streamer_HandleStreamingStartupProgress(int64_t startId, StreamingStartupProgress progress) {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  // A report of an earlier start-up says nothing about the stream that starts now.
  if (!_isUserStreaming || _currentStartIdQ != startId) return;
  if (progress == StreamingStartupProgress::ReadyToReceiveFrames ||
      progress == StreamingStartupProgress::ReadyAndConnected) {
    if (_muxer) _muxer->HandleStreamingStartupReadyToReceiveFrames(startId);
  }
  if (progress == StreamingStartupProgress::Connected || progress == StreamingStartupProgress::ReadyAndConnected) {
    InstanceMutexLocked_ApplyStreamingStatus(StreamingStatus::Streaming);
  }
}

void ModuleImp::Streamer_HandleStreamingStartupFailed(int64_t startId) {
  std::unique_lock instanceLock(_moduleInstanceMutex);
  if (!_isUserStreaming || _currentStartIdQ != startId) return;
  _isUserStreaming = false;
  InstanceMutexLocked_StopStreamingForCause(true);
  ShowStreamingErrorAlertOnce(instanceLock);
}

void ModuleImp::Streamer_HandleError(std::string /*message*/) {
  std::unique_lock instanceLock(_moduleInstanceMutex);
  if (std::exchange(_isUserStreaming, false)) InstanceMutexLocked_StopStreamingForCause(true);
  ShowStreamingErrorAlertOnce(instanceLock);
}

// --- The user's streaming switch --------------------------------------------------------------

void ModuleImp::InstanceMutexLocked_SetUserStreaming(bool on, bool notifyPanel) {
  if (std::exchange(_isUserStreaming, on) == on) return;
  if (on) {
    InstanceMutexLocked_SwitchUserStreamingOn();
  } else {
    if (_muxer) _muxer->SetUserStreaming(false);
    if (_guiStreamer) _guiStreamer->StopStreamingIfNeeded();
  }
  if (_tvuTracker) _tvuTracker->ModuleInstanceMutexLocked_HandleUserStreamingFlagPotentiallyChanged(_isUserStreaming);
  if (notifyPanel && _webServer) _webServer->HandleCombinedChanged();
}

void ModuleImp::InstanceMutexLocked_SwitchUserStreamingOn() {
  // A new start of streaming may show the streaming error once again.
  _streamingErrorAlertShown = false;
  switch (ValidateStreamKey(CopyConfig().streamKey)) {
    case StreamKeyValidation::Missing:
      _isUserStreaming = false;
      QueueAndShowAlert("Stream Key is Missing", "Please enter your stream key and try again.");
      return;
    case StreamKeyValidation::UnsupportedDestination:
      _isUserStreaming = false;
      QueueAndShowAlert("Unsupported Destination",
                        "Make sure your stream key is correct and that you are trying to stream to Tamsel servers.");
      return;
    case StreamKeyValidation::Valid:
      InstanceMutexLocked_UpdateScreenCapture();
      // A capture that cannot even be set up has stopped streaming already, on this thread. The
      // muxer asks for the streamer's start from inside this call, on this thread too.
      if (_isUserStreaming && _muxer) _muxer->SetUserStreaming(true);
      return;
  }
}

// The stop sequence of every cause but the user's own; _isUserStreaming is already cleared. The
// sleep handler leaves the panels to its wake-up.
void ModuleImp::InstanceMutexLocked_StopStreamingForCause(bool notifyPanel) {
  if (_muxer) _muxer->SetUserStreaming(false);
  if (_guiStreamer) _guiStreamer->StopStreamingIfNeeded();
  if (_tvuTracker) _tvuTracker->ModuleInstanceMutexLocked_HandleUserStreamingFlagPotentiallyChanged(false);
  if (notifyPanel && _webServer) _webServer->HandleCombinedChanged();
}

// NotStreaming -> StartingUp when the streamer starts, -> Streaming once the destination took the
// stream, -> NotStreaming when the streamer stops. Every change wakes the watching panels and is
// reported to the host process, in order, under the instance mutex.
void ModuleImp::InstanceMutexLocked_ApplyStreamingStatus(StreamingStatus status) {
  {
    std::lock_guard configLock(_configMutex);
    if (status == _streamingStatus) return;
    _streamingStatus = status;
  }
  if (_webServer) _webServer->HandleCombinedChanged();
  _factories.reportStreamingStatusToHost(status);
  if (status == StreamingStatus::Streaming && _tvuTracker) {
    _tvuTracker->ModuleInstanceMutexLocked_HandleStreamingStatusChangedToStreaming();
  }
}

void ModuleImp::ShowStreamingErrorAlertOnce(std::unique_lock<std::recursive_mutex>& instanceLock) {
  // At most once per start of streaming.
  if (std::exchange(_streamingErrorAlertShown, true)) return;
  instanceLock.unlock();
  QueueAndShowAlert(kStreamingErrorTitle, kStreamingErrorMessage);
}

void ModuleImp::QueueAndShowAlert(const char* title, const char* message) {
  ReportErrorAlert(title, message);
  _factories.asyncShowAlert(AlertStyle::Error, title, message, std::nullopt);
}

void ModuleImp::ReportErrorAlert(const char* title, const char* message) {
  _reportableAlerts.Push(ReportableAlert{title, message});
}

}  // namespace Tamsel
