// Screen capture: the editor's own project window, delivered as pooled 1920x1080 BGRA frames for
// the "gui" streaming mode.
//
// The plug-in runs inside the editor's process, so the project window is a top-level window of our
// own process. The component finds it (RequestShareableContent), watches its size and the display
// it lies on, and captures it on a thread of its own at the stream's frame rate. Every operation
// returns at once; what it leads to (content, a started or stopped capture, an error) arrives
// through the delegate on another thread.
//
//   auto guiStreamer = GuiStreamer::CreateInstanceUp(hub);
//   guiStreamer->RequestShareableContent();   // the hub, when the editor enables our video
//   guiStreamer->StartStreamingIfNeeded();    // frames follow on the capture thread
//   guiStreamer->StopStreamingIfNeeded();
//
// Lock order: the component's delegate mutex (held shared by every entry and every report), then
// its inner mutex; both come after the hub's instance mutex. Reports are made holding the delegate
// mutex shared only, so the delegate may call back into the component (its error handler stops
// capture); the one exception is the display report of a content arrival, made with the inner
// mutex held, whose handler must not call back into the component.
#pragma once

#include <memory>
#include <string>

#include "02-Frame/BufferedVideoFrame.h"
#include "05-Base3/FpsInfo.h"
#include "Settings/UserStreamingMode.h"

namespace Tamsel::GuiStreamer {

// What went wrong, as reported to InstanceDelegate::GuiStreamer_HandleError. The numbers reach the
// user in the hub's alert text, so they are fixed; 2 and 3 are not used.
enum class ErrorKind : int {
  // A content request failed and no content ever arrived before. Message: the error's description.
  FirstContentRequestFailed = 0,
  // A content request failed after earlier content had arrived. Message: the error's description.
  ContentRequestFailed = 1,
  // Content arrived but holds no project window. Message: empty.
  ProjectWindowNotFound = 4,
  // The capture stream refused the picture output. Message: the error's description.
  AddStreamOutputFailed = 5,
  // Starting the capture failed. Message: the error's description.
  StartCaptureFailed = 6,
  // Stopping the capture failed and no restart was asked for. Message: the error's description.
  StopCaptureFailed = 7,
  // A running capture refused a new window. Message: the error's description.
  UpdateContentFilterFailed = 8,
  // A running capture refused a new configuration. Message: the error's description.
  UpdateConfigurationFailed = 9,
  // The capture stopped by itself (the window was destroyed, the display went away). Message: the
  // error's description.
  StreamStoppedWithError = 10,
  // A captured picture could not be read. Message: one of four fixed texts.
  SampleBufferFailed = 11,
  // A content request or the start of a capture found no display to connect to (no DISPLAY, or
  // its server does not answer); reported in place of the kind that failed. Message: the error's
  // description.
  DisplayUnreachable = 12,
};

// Whether the failure most likely means that the user has not allowed screen recording: true for
// FirstContentRequestFailed and StartCaptureFailed only. The X desktop has no such permission; here
// these kinds mean that capture cannot work at all on the display (an extension or pixel format it
// needs is missing), and the hub tells them, with their description, even while nobody streams.
// A missing display is not such a failure, and is reported as DisplayUnreachable instead.
bool IsErrorKindLikelyDueToPrivacyPermissions(ErrorKind errorKind);

// Whether capture must run for the stream: always in "gui" mode; in "automatic" mode while the
// captured window is streamed and while the editor's clock is stopped, so that pictures are ready
// when the mode switches to the window; never in "sendro" mode, so that a stream of the editor's
// pictures never stops because the project window or the display is missing.
bool IsCaptureNeededForStreaming(UserStreamingMode userMode, EffectiveStreamingMode effectiveMode,
                                 bool isClockRunning);

// Implemented by the module hub. Reports arrive on the component's own threads (the capture thread
// for pictures, the main queue for a window that moved to another display, the service thread for
// the rest), with one exception: a capture that cannot even be set up (AddStreamOutputFailed) is
// reported on the caller's thread before StartStreamingIfNeeded or RestartStreaming returns. No
// report arrives once the instance is destroyed.
class InstanceDelegate {
 public:
  virtual ~InstanceDelegate() = default;

  // A failure (see ErrorKind). The handler may call back into the component.
  virtual void GuiStreamer_HandleError(ErrorKind errorKind, const std::string& message) = 0;
  virtual void GuiStreamer_HandleCaptureStarted() = 0;
  // The capture stopped and no restart follows.
  virtual void GuiStreamer_HandleCaptureStopped() = 0;
  // A running capture now shows the newly found project window.
  virtual void GuiStreamer_HandleContentFilterUpdated() = 0;
  // One captured picture: 1920x1080 BGRA, opaque. On the capture thread, one at a time, in order.
  virtual void GuiStreamer_HandleVideoFrame(BufferedVideoFrame videoFrame) = 0;
  // The display that shows the project window ("-" when none): after every content arrival (with
  // the inner mutex held: the handler must not call back into the component) and whenever the
  // window moves to another display (on the main queue).
  virtual void GuiStreamer_HandleHostWindowDisplayUidPotentiallyChanged(const std::string& displayUid) = 0;
};

class Instance {
 public:
  virtual ~Instance() = default;

  // Looks for the project window anew, unless a search is under way or the window found before
  // still exists and is merely hidden or minimised.
  virtual void RequestShareableContent() = 0;
  // Starts capture: at once, or as soon as the project window is found.
  virtual void StartStreamingIfNeeded() = 0;
  // Stops capture; a start that waits for the project window is cancelled.
  virtual void StopStreamingIfNeeded() = 0;
  // Stops capture and starts it again once the stop has completed.
  virtual void RestartStreaming() = 0;
  // The capture frame rate. A rate with the same frame duration as before changes nothing.
  virtual void UpdateFps(const FpsInfo& fpsInfo) = 0;
};

// Captures from the X display that the environment names. Without a display the component still
// works: every content request reports its failure.
std::unique_ptr<Instance> CreateInstanceUp(InstanceDelegate* delegate);

}  // namespace Tamsel::GuiStreamer
