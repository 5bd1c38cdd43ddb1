// What the stream shows: the effective streaming mode, screen capture as far as the mode needs it,
// and the no-video tracker, which puts the video-unavailable picture in place of the editor's
// missing pictures.
#include <utility>

#include "10-Module/ModuleImp.h"

namespace Tamsel {
namespace {

constexpr const char* kTvuAlertTitle = "Streaming with Video Disabled";
constexpr const char* kTvuAlertMessage =
    "Please make sure video is enabled for the plugin in Avid Media Composer HW/SW settings and ensure a sequence is "
    "open.";
constexpr const char* kTvuAlertCheckboxTitle = "Do not show this message again in this Media Composer session";
constexpr double kTvuAlertDelaySeconds = 0.1;

}  // namespace

// The effective mode follows the user's at once, with the clock as it is now; the muxer is told
// even when the effective mode stays the same.
void ModuleImp::InstanceMutexLocked_ApplyUserStreamingMode(UserStreamingMode userStreamingMode) {
  _userStreamingMode = userStreamingMode;
  _effectiveStreamingMode = Make_EffectiveStreamingMode_From_UserStreamingMode(_userStreamingMode, _isClockRunning);
  if (_muxer) _muxer->SetEffectiveStreamingMode(_effectiveStreamingMode);
  InstanceMutexLocked_UpdateScreenCapture();
}

// Capture runs while the user streams and the streaming mode needs the project window: in "gui"
// mode, and in "automatic" mode while the window is streamed or the clock stands, so that its
// pictures are ready when the mode switches. A stream of the editor's pictures never depends on it.
void ModuleImp::InstanceMutexLocked_UpdateScreenCapture() {
  // Once the shut-down has stopped capture, a clock start or a mode switch does not restart it.
  if (!_isUserStreaming || !_guiStreamer || _isShuttingDown) return;
  if (GuiStreamer::IsCaptureNeededForStreaming(_userStreamingMode, _effectiveStreamingMode, _isClockRunning)) {
    _guiStreamer->StartStreamingIfNeeded();
  } else {
    _guiStreamer->StopStreamingIfNeeded();
  }
}

void ModuleImp::StreamingModeSwitcher_FillConfig(Config* config) { *config = CopyConfig(); }

void ModuleImp::StreamingModeSwitcher_BgHandlePotentialEffectiveStreamingModeSwitch(bool isClockRunning) {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  EffectiveStreamingMode mode = Make_EffectiveStreamingMode_From_UserStreamingMode(_userStreamingMode, isClockRunning);
  if (mode == _effectiveStreamingMode) return;
  _effectiveStreamingMode = mode;
  if (_muxer) _muxer->SetEffectiveStreamingMode(mode);
  InstanceMutexLocked_UpdateScreenCapture();
}

// --- No-video tracker: it calls everything below with the instance mutex held ------------------

void ModuleImp::TvuTracker_Lock_ModuleInstanceMutex() { _moduleInstanceMutex.lock(); }

void ModuleImp::TvuTracker_Unlock_ModuleInstanceMutex() { _moduleInstanceMutex.unlock(); }

bool ModuleImp::TvuTracker_ModuleInstanceMutexLocked_IsSendroVideoUnavailable() {
  std::lock_guard configLock(_configMutex);
  return !_pluginStatus.videoEnabled;
}

void ModuleImp::TvuTracker_SetMuxerSendroVideoUnavailable(bool unavailable) {
  if (_muxer) _muxer->SetSendroVideoUnavailable(unavailable);
}

void ModuleImp::TvuTracker_SetMuxerPotentiallyPendingTvu(bool pending) {
  if (_muxer) _muxer->SetPotentiallyPendingTvu(pending);
}

void ModuleImp::TvuTracker_AsyncShowTvuAlert() {
  ReportErrorAlert(kTvuAlertTitle, kTvuAlertMessage);
  // The answer comes on the main queue without the instance mutex, perhaps once the tracker is gone.
  auto handleAnswer = [linkSp = _tvuTrackerLinkSp](bool isChecked) {
    if (!isChecked) return;
    std::lock_guard linkLock(linkSp->mutex);
    if (linkSp->trackerQ) linkSp->trackerQ->HandleDoNotShowTvuAlertAgain();
  };
  _factories.asyncShowAlertWithCheckbox(AlertStyle::Error, kTvuAlertTitle, kTvuAlertMessage, kTvuAlertCheckboxTitle,
                                        kTvuAlertDelaySeconds, std::move(handleAnswer));
}

}  // namespace Tamsel
