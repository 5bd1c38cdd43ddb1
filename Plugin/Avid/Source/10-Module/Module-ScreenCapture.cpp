// Screen capture's reports: the captured pictures and the errors, with their alerts.
//
// Screen capture goes after the muxer, so its pictures reach the muxer through WithComponent.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "10-Module/ModuleImp.h"

namespace Tamsel {
namespace {

constexpr const char* kCouldNotStreamGuiTitle = "Could not stream GUI";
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
  // While nobody streams only a capture that cannot work at all is worth an alert, and only once:
  // the kinds that would be a refused permission elsewhere, which here are a display that lacks
  // what capture needs. A missing display is not one: nothing needs the window.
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
    case GuiStreamer::ErrorKind::ProjectWindowNotFound:
      QueueAndShowAlert(kCouldNotStreamGuiTitle, kProjectWindowNotFoundMessage);
      return;
    case GuiStreamer::ErrorKind::DisplayUnreachable:
      QueueAndShowAlert(kCouldNotStreamGuiTitle, kDisplayUnreachableMessage);
      return;
    // A failed content request or capture start is no matter of permission here: the desktop has
    // no screen-recording setting. The error's own description (a missing X extension, a pixel
    // format we cannot read) tells the user what to change.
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
