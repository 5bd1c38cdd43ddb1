// Screen capture's reports: the captured pictures and the errors, with their alerts.
//
// Screen capture goes after the muxer, so its pictures reach the muxer through WithComponent.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "10-Module/ModuleImp.h"
#include "BuildSettings.h"

namespace Tamsel {
namespace {

constexpr const char* kCouldNotStreamGuiTitle = "Could not stream GUI";
constexpr const char* kScreenRecordingPermissionMessage =
    "Please allow Avid Media Composer to record the contents of your screen (System Settings > Privacy & "
    "Security > Screen & System Audio Recording) and try again.";
constexpr const char* kSystemSettingsButtonTitle = "Open System Settings…";
// The desktop has no screen-recording permission; without a display there is simply no window.
constexpr const char* kDisplayUnreachableMessage =
    "No display could be reached, so the Avid Media Composer window cannot be recorded. Please run Avid Media "
    "Composer on a desktop with a display, or stream its playback only, then try again.";
constexpr const char* kProjectWindowNotFoundMessage =
    "The Avid Media Composer window could not be found. Please make sure the project window is open and not "
    "minimised, then try again.";

}  // namespace

void ModuleImp::GuiStreamer_HandleError(GuiStreamer::ErrorKind errorKind, const std::string& message) {
  std::unique_lock instanceLock(_moduleInstanceMutex);
  // A stream of the editor's pictures never depends on capture: an error of a capture that the
  // stream does not need, such as the first content request on a machine without a display, leaves
  // it running and is handled as while nobody streams.
  if (_isUserStreaming &&
      GuiStreamer::IsCaptureNeededForStreaming(_userStreamingMode, _effectiveStreamingMode, _isClockRunning)) {
    _isUserStreaming = false;
    InstanceMutexLocked_StopStreamingForCause(true);
    instanceLock.unlock();
    ShowGuiStreamerErrorAlert(errorKind, message);
    return;
  }
  instanceLock.unlock();
  // While nobody streams only a missing permission is worth an alert, and only once. A missing
  // display is not one: nothing needs the window, and no setting would change it.
  if (!GuiStreamer::IsErrorKindLikelyDueToPrivacyPermissions(errorKind)) return;
  if (_guiPrivacyAlertShown.exchange(true)) return;
  ShowGuiStreamerErrorAlert(errorKind, message);
}

void ModuleImp::GuiStreamer_HandleCaptureStarted() {}

void ModuleImp::GuiStreamer_HandleCaptureStopped() {}

void ModuleImp::GuiStreamer_HandleContentFilterUpdated() {}

void ModuleImp::GuiStreamer_HandleVideoFrame(BufferedVideoFrame videoFrame) {
  // Captured pictures go to the stream only, never to the video monitor.
  WithComponent(_muxer,
                [&](Muxer& muxer) { muxer.HandleVideoFrame(VideoFrame(VideoFrameKind::Gui, std::move(videoFrame))); });
}

// Screen capture goes before the video monitor manager.
void ModuleImp::GuiStreamer_HandleHostWindowDisplayUidPotentiallyChanged(const std::string& displayUid) {
  if (_videoMonitorManager) _videoMonitorManager->HandleHostWindowDisplayUidPotentiallyChanged(displayUid);
}

void ModuleImp::ShowGuiStreamerErrorAlert(GuiStreamer::ErrorKind errorKind, const std::string& message) {
  switch (errorKind) {
    case GuiStreamer::ErrorKind::FirstContentRequestFailed:
    case GuiStreamer::ErrorKind::StartCaptureFailed:
      ReportErrorAlert(kCouldNotStreamGuiTitle, kScreenRecordingPermissionMessage);
      // The desktop has no settings page for screen recording that a browser could open; the
      // button leads to the service's support pages instead.
      _factories.asyncShowErrorAlertWithSystemPreferencesButton(
          kCouldNotStreamGuiTitle, kScreenRecordingPermissionMessage, kSystemSettingsButtonTitle,
          std::string(BuildSettings::kSupportUrl).c_str());
      return;
    case GuiStreamer::ErrorKind::ProjectWindowNotFound:
      QueueAndShowAlert(kCouldNotStreamGuiTitle, kProjectWindowNotFoundMessage);
      return;
    case GuiStreamer::ErrorKind::DisplayUnreachable:
      QueueAndShowAlert(kCouldNotStreamGuiTitle, kDisplayUnreachableMessage);
      return;
    default: {
      std::string text = fmt::format(
          "An error occurred while recording your screen.\n\n"
          "Error code: {}, error message: \"{}\"",
          static_cast<int>(errorKind), message);
      QueueAndShowAlert(kCouldNotStreamGuiTitle, text.c_str());
      return;
    }
  }
}

}  // namespace Tamsel
