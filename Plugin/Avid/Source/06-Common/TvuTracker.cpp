#include "06-Common/TvuTracker.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/MiscFuncs2-Linux.h"

namespace Tamsel {

namespace {

// How long pictures that were flowing may pause before the stream shows the video-unavailable
// picture: the editor stops sending them for a moment whenever it seeks or changes sequences.
constexpr double kDelayedCheckSeconds = 1.0;

// Holds the hub's instance mutex through the tracker's delegate.
class ModuleInstanceMutexLock {
 public:
  explicit ModuleInstanceMutexLock(TvuTrackerDelegate* delegate) : _delegate(delegate) {
    _delegate->TvuTracker_Lock_ModuleInstanceMutex();
  }
  ~ModuleInstanceMutexLock() { _delegate->TvuTracker_Unlock_ModuleInstanceMutex(); }
  ModuleInstanceMutexLock(const ModuleInstanceMutexLock&) = delete;
  ModuleInstanceMutexLock& operator=(const ModuleInstanceMutexLock&) = delete;

 private:
  TvuTrackerDelegate* const _delegate;
};

}  // namespace

class TvuTrackerImp : public virtual TvuTracker {
 public:
  // Shared by the tracker and every pending delayed check; `alive` turns false once, when the
  // tracker is about to go.
  struct Alive {
    std::mutex mutex;
    bool alive = true;
  };

  TvuTrackerImp(TvuTrackerDelegate* delegate, TvuDelayedCallScheduler scheduleAfterDelay);
  ~TvuTrackerImp() override;

  void PrepareForDestruction() override;
  void ModuleInstanceMutexLocked_SetSendroVideoUnavailable(bool unavailable) override;
  void ModuleInstanceMutexLocked_HandlePluginVideoBecameDisabled() override;
  void ModuleInstanceMutexLocked_HandleSendroVideoFrameReceived() override;
  void ModuleInstanceMutexLocked_HandleUserStreamingFlagPotentiallyChanged(bool isUserStreaming) override;
  void ModuleInstanceMutexLocked_HandleStreamingStatusChangedToStreaming() override;
  void HandleDoNotShowTvuAlertAgain() override;

 private:
  void ModuleInstanceMutexLocked_EvaluateIfStreamingWithoutVideo();
  void ModuleInstanceMutexLocked_Evaluate();
  void ModuleInstanceMutexLocked_ScheduleDelayedDisplayTvu();
  void ModuleInstanceMutexLocked_DisplayTvu();
  void ModuleInstanceMutexLocked_HandleDelayedCheck(int64_t checkId);
  static void StaticDisplayTvu(const std::shared_ptr<Alive>& aliveSp, TvuTrackerImp* tracker, int64_t checkId);

  TvuTrackerDelegate* const _delegate;
  const TvuDelayedCallScheduler _scheduleAfterDelay;
  const std::shared_ptr<Alive> _aliveSp = std::make_shared<Alive>();

  // Guarded by the hub's instance mutex.
  // The last value the editor reported.
  bool _sendroVideoUnavailable = false;
  bool _isUserStreaming = false;
  int64_t _nextCheckId = 1;
  // The one delayed check that may still act: only the latest one does.
  std::optional<int64_t> _pendingCheckIdQ;
  bool _frameReceivedSinceUserStreamingStarted = false;
  bool _frameReceivedSinceCheckScheduled = false;

  // Set on the main queue without the instance mutex; never cleared.
  std::atomic<bool> _doNotShowAlertAgain{false};
};

TvuTrackerImp::TvuTrackerImp(TvuTrackerDelegate* delegate, TvuDelayedCallScheduler scheduleAfterDelay)
    : _delegate(delegate), _scheduleAfterDelay(std::move(scheduleAfterDelay)) {
  Check(_delegate != nullptr && _scheduleAfterDelay != nullptr);
}

TvuTrackerImp::~TvuTrackerImp() {
  // The hub has prepared already; this only keeps a check that fires later from reaching a tracker
  // that is gone, should it not have.
  PrepareForDestruction();
}

void TvuTrackerImp::PrepareForDestruction() {
  std::lock_guard lock(_aliveSp->mutex);
  _aliveSp->alive = false;
}

void TvuTrackerImp::ModuleInstanceMutexLocked_SetSendroVideoUnavailable(bool unavailable) {
  if (unavailable == _sendroVideoUnavailable) return;
  _sendroVideoUnavailable = unavailable;
  if (unavailable && _isUserStreaming) {
    ModuleInstanceMutexLocked_Evaluate();
  } else {
    _delegate->TvuTracker_SetMuxerSendroVideoUnavailable(unavailable);
  }
}

void TvuTrackerImp::ModuleInstanceMutexLocked_HandlePluginVideoBecameDisabled() {
  ModuleInstanceMutexLocked_EvaluateIfStreamingWithoutVideo();
}

void TvuTrackerImp::ModuleInstanceMutexLocked_HandleStreamingStatusChangedToStreaming() {
  ModuleInstanceMutexLocked_EvaluateIfStreamingWithoutVideo();
}

void TvuTrackerImp::ModuleInstanceMutexLocked_EvaluateIfStreamingWithoutVideo() {
  if (_isUserStreaming && _delegate->TvuTracker_ModuleInstanceMutexLocked_IsSendroVideoUnavailable()) {
    ModuleInstanceMutexLocked_Evaluate();
  }
}

void TvuTrackerImp::ModuleInstanceMutexLocked_HandleSendroVideoFrameReceived() {
  _frameReceivedSinceUserStreamingStarted = true;
  _frameReceivedSinceCheckScheduled = true;
  if (_sendroVideoUnavailable) {
    _sendroVideoUnavailable = false;
    _delegate->TvuTracker_SetMuxerSendroVideoUnavailable(false);
  }
}

void TvuTrackerImp::ModuleInstanceMutexLocked_HandleUserStreamingFlagPotentiallyChanged(bool isUserStreaming) {
  if (isUserStreaming == _isUserStreaming) return;
  _isUserStreaming = isUserStreaming;
  if (isUserStreaming) _frameReceivedSinceUserStreamingStarted = false;
  // A pending delayed check stays pending; it finds that streaming stopped (see HandleDelayedCheck).
}

void TvuTrackerImp::HandleDoNotShowTvuAlertAgain() { _doNotShowAlertAgain.exchange(true); }

void TvuTrackerImp::ModuleInstanceMutexLocked_Evaluate() {
  _pendingCheckIdQ.reset();
  if (_frameReceivedSinceUserStreamingStarted) {
    // Pictures were flowing: they may only pause. Decide in a second.
    ModuleInstanceMutexLocked_ScheduleDelayedDisplayTvu();
  } else if (_delegate->TvuTracker_ModuleInstanceMutexLocked_IsSendroVideoUnavailable()) {
    ModuleInstanceMutexLocked_DisplayTvu();
  }
  _delegate->TvuTracker_SetMuxerPotentiallyPendingTvu(_pendingCheckIdQ.has_value());
}

void TvuTrackerImp::ModuleInstanceMutexLocked_ScheduleDelayedDisplayTvu() {
  const int64_t checkId = _nextCheckId++;
  _pendingCheckIdQ = checkId;
  _frameReceivedSinceCheckScheduled = false;
  _scheduleAfterDelay(kDelayedCheckSeconds, [aliveSp = _aliveSp, tracker = this, checkId] {
    StaticDisplayTvu(aliveSp, tracker, checkId);
  });
}

void TvuTrackerImp::ModuleInstanceMutexLocked_DisplayTvu() {
  // The checkbox silences the alert only: the stream still shows the picture.
  _delegate->TvuTracker_SetMuxerSendroVideoUnavailable(true);
  if (!_doNotShowAlertAgain.load()) _delegate->TvuTracker_AsyncShowTvuAlert();
}

void TvuTrackerImp::StaticDisplayTvu(const std::shared_ptr<Alive>& aliveSp, TvuTrackerImp* tracker,
                                     int64_t checkId) {
  std::lock_guard aliveLock(aliveSp->mutex);
  if (!aliveSp->alive) return;
  ModuleInstanceMutexLock instanceLock(tracker->_delegate);
  tracker->ModuleInstanceMutexLocked_HandleDelayedCheck(checkId);
}

void TvuTrackerImp::ModuleInstanceMutexLocked_HandleDelayedCheck(int64_t checkId) {
  if (_pendingCheckIdQ != checkId) return;
  _pendingCheckIdQ.reset();
  _delegate->TvuTracker_SetMuxerPotentiallyPendingTvu(false);
  // Once the user has stopped streaming there is no stream to put the picture into, and an alert
  // about streaming would be wrong.
  if (_isUserStreaming && !_frameReceivedSinceCheckScheduled &&
      _delegate->TvuTracker_ModuleInstanceMutexLocked_IsSendroVideoUnavailable()) {
    ModuleInstanceMutexLocked_DisplayTvu();
  }
}

std::unique_ptr<TvuTracker> CreateTvuTrackerUp(TvuTrackerDelegate* delegate) {
  return CreateTvuTrackerUp(delegate, &DoAfterDelay);
}

std::unique_ptr<TvuTracker> CreateTvuTrackerUp(TvuTrackerDelegate* delegate,
                                               TvuDelayedCallScheduler scheduleAfterDelay) {
  return std::make_unique<TvuTrackerImp>(delegate, std::move(scheduleAfterDelay));
}

}  // namespace Tamsel
