// The no-video tracker: while the user streams the editor's output, the editor may stop sending
// pictures (the plug-in's video is disabled in its hardware settings, or no sequence is open). The
// tracker decides when the stream shows the video-unavailable picture in place of the editor's
// pictures and when the user is told so. If no picture came since streaming started, that happens
// at once; if pictures had been flowing, one second later unless a picture arrives meanwhile. Any
// picture ends it.
//
// The tracker has no thread and no lock of its own for its state: the hub calls every
// ModuleInstanceMutexLocked_ operation with its instance mutex held, and the delayed check takes
// that mutex through the delegate. Lock order: the tracker's liveness-token mutex, then the hub's
// instance mutex (then, inside the hub, the muxer's data mutex).
#pragma once

#include <functional>
#include <memory>

namespace Tamsel {

class TvuTracker {
 public:
  TvuTracker() = default;
  virtual ~TvuTracker() = default;
  TvuTracker(const TvuTracker&) = delete;
  TvuTracker& operator=(const TvuTracker&) = delete;

  // Just before the hub destroys the tracker, without its instance mutex: a delayed check that
  // runs finishes first, every later one does nothing.
  virtual void PrepareForDestruction() = 0;
  // The editor reports whether its video is unavailable.
  virtual void ModuleInstanceMutexLocked_SetSendroVideoUnavailable(bool unavailable) = 0;
  virtual void ModuleInstanceMutexLocked_HandlePluginVideoBecameDisabled() = 0;
  // A picture from the editor arrived.
  virtual void ModuleInstanceMutexLocked_HandleSendroVideoFrameReceived() = 0;
  // User streaming was switched on or off, or a stop cause cleared it.
  virtual void ModuleInstanceMutexLocked_HandleUserStreamingFlagPotentiallyChanged(bool isUserStreaming) = 0;
  virtual void ModuleInstanceMutexLocked_HandleStreamingStatusChangedToStreaming() = 0;
  // The user ticked the alert's checkbox; on the main queue, without the instance mutex. Silences
  // the alert (never the picture) for as long as the tracker lives.
  virtual void HandleDoNotShowTvuAlertAgain() = 0;
};

// Implemented by the module hub.
class TvuTrackerDelegate {
 public:
  virtual ~TvuTrackerDelegate() = default;

  // The hub's (recursive) instance mutex, for the delayed check on the main queue.
  virtual void TvuTracker_Lock_ModuleInstanceMutex() = 0;
  virtual void TvuTracker_Unlock_ModuleInstanceMutex() = 0;
  // Whether the editor has not enabled the plug-in's video.
  virtual bool TvuTracker_ModuleInstanceMutexLocked_IsSendroVideoUnavailable() = 0;
  // While true the muxer streams the video-unavailable picture in place of the editor's pictures.
  virtual void TvuTracker_SetMuxerSendroVideoUnavailable(bool unavailable) = 0;
  // While true the muxer holds back changes of the effective streaming mode.
  virtual void TvuTracker_SetMuxerPotentiallyPendingTvu(bool pending) = 0;
  // Queues "Streaming with Video Disabled" for the panel and shows it with its checkbox.
  virtual void TvuTracker_AsyncShowTvuAlert() = 0;
};

// Runs a function on the main queue once a delay (seconds) has passed.
using TvuDelayedCallScheduler = std::function<void(double delaySeconds, std::function<void()> function)>;

// `delegate` must outlive the tracker.
std::unique_ptr<TvuTracker> CreateTvuTrackerUp(TvuTrackerDelegate* delegate);
// The same with delayed checks run by `scheduleAfterDelay` in place of DoAfterDelay (tests).
std::unique_ptr<TvuTracker> CreateTvuTrackerUp(TvuTrackerDelegate* delegate,
                                               TvuDelayedCallScheduler scheduleAfterDelay);

}  // namespace Tamsel
