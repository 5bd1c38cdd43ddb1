/*
 * Keeps the state that the clock thread and the merge thread work from: queued and fallback
 * pictures, queued audio, streaming mode and clock rate, guarded by the data mutex. Pictures enter
 * the queue while the user streams and otherwise the fallback slot of their kind; switching off
 * moves the newest of each kind from queue to slot. Methods named DataMutexLocked_ expect that
 * mutex to be held already. The merge and extra-wait mutexes are taken inside it, so code holding
 * one of those must not then take the data mutex. Each thread sleeps until its run state leaves
 * idle.
 */
#include "06-Common/Muxer.h"

#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "02-Frame/AudioFrameBuffer.h"
#include "06-Common/MuxerImp.h"

namespace Tamsel {

namespace {

// Compares the two terms, not their ratio: 1001/30000 and 2002/60000 count as different, so such a
// change is treated as a new rate.
bool HaveEqualFrameDurations(const FpsInfo& a, const FpsInfo& b) {
  return a.frameDurationNumerator == b.frameDurationNumerator &&
         a.frameDurationDenominator == b.frameDurationDenominator;
}

// Empties `videoFrame` and gives up its picture (to the pool when it was the last user).
void RecycleVideoFrameIn(VideoFrame& videoFrame) { RecycleVideoFrame(VideoFrame(std::move(videoFrame))); }

}  // namespace

std::unique_ptr<Muxer> CreateMuxerUp(MuxerDelegate* delegate) {
  return CreateMuxerUp(delegate, &GetSteadyMuxerClock());
}

std::unique_ptr<Muxer> CreateMuxerUp(MuxerDelegate* delegate, MuxerClock* clock) {
  return std::make_unique<MuxerImp>(delegate, clock);
}

MuxerImp::MuxerImp(MuxerDelegate* delegate, MuxerClock* clock) : _delegate(delegate), _clock(clock) {
  Check(_delegate != nullptr && _clock != nullptr);
  _sendroFpsInfo = MakeDefaultFpsInfo();
  _guiStreamerFpsInfo = MakeDefaultFpsInfo();
  _clockFpsInfo = MakeDefaultFpsInfo();
  _fpsGeneration = 1;
  _sharedDataPtr = _delegate->Muxer_GetSharedDataPtr();
  Check(_sharedDataPtr != nullptr);
  // Each run state is set before its thread starts, so the new thread cannot read it unset. The
  // rest of the setup above is finished by then for the same reason.
  _mergeRunState = kMuxerThreadIdle;
  _mergeThread = std::thread([this] { RunMergeThread(); });
  _clockRunState = kMuxerThreadIdle;
  _clockThread = std::thread([this] { RunClockThread(); });

  std::lock_guard reportLock(_guiStreamerFpsReportMutex);
  _delegate->Muxer_SetGuiStreamerFpsInfo(_guiStreamerFpsInfo);
}

// Both threads are told to quit before either is joined, so they wind down side by side. The joins
// must finish before the members go, since the threads run on this object; it must therefore not
// be destroyed from one of them.
MuxerImp::~MuxerImp() {
  SetThreadRunState(_clockRunState, _clockMutex, _clockCondition, kMuxerThreadQuit);
  SetThreadRunState(_mergeRunState, _mergeMutex, _mergeCondition, kMuxerThreadQuit);
  _clockThread.join();
  _mergeThread.join();
}

void MuxerImp::SetThreadRunState(std::atomic<int>& runState, std::mutex& mutex, std::condition_variable& condition,
                                 int newState) {
  // The state is atomic, yet it changes under the waiter's mutex: otherwise the change and its
  // notification could fall between the waiter's test and its sleep, and the wake-up would be
  // lost.
  std::lock_guard lock(mutex);
  if (runState.exchange(newState) != newState) {
    _clock->NotifyAll(condition);
  }
}

int MuxerImp::WaitWhileIdle(std::atomic<int>& runState, std::mutex& mutex, std::condition_variable& condition) {
  std::unique_lock lock(mutex);
  _clock->WaitUntil(lock, condition, std::nullopt, [&runState] { return runState != kMuxerThreadIdle; });
  // Read while the mutex is still held. Setters take the same mutex, so the result is either run
  // or quit as it stood when the wait ended, not a later value.
  return runState;
}

void MuxerImp::SetNotificationCallbackQ(HWSDK::IHWSDKNotification* notificationQ,
                                        HWSDK::INotifyParams_TOFCallback* tofCallbackParamsQ) {
  {
    std::lock_guard dataLock(_dataMutex);
    if (_notificationQ.get() != notificationQ) {
      _notificationQ = notificationQ;
    }
    // The parameters are kept only together with a notification; a null notification drops both,
    // whatever the second argument is.
    if (notificationQ != nullptr) {
      if (_tofCallbackParamsQ.get() != tofCallbackParamsQ) {
        _tofCallbackParamsQ = tofCallbackParamsQ;
      }
    } else {
      _tofCallbackParamsQ = nullptr;
    }
  }
  // Comes after the pointers are stored, so a clock thread woken by it finds them in place. The
  // data mutex is released first, so the two locks are not nested.
  SetThreadRunState(_clockRunState, _clockMutex, _clockCondition,
                    notificationQ != nullptr ? kMuxerThreadRun : kMuxerThreadIdle);
}

void MuxerImp::SetAudioCallbacksQ(HWSDK::IAudio_Callbacks* audioCallbacksQ) {
  std::lock_guard dataLock(_dataMutex);
  if (_audioCallbacksQ.get() != audioCallbacksQ) {
    _audioCallbacksQ = audioCallbacksQ;
  }
}

void MuxerImp::SetSendroFpsInfo(const FpsInfo& fpsInfo) {
  // Held across the report so that screen capture learns concurrent changes in the order they were
  // made here.
  std::lock_guard reportLock(_guiStreamerFpsReportMutex);
  FpsInfo guiStreamerFpsInfo;
  {
    std::lock_guard dataLock(_dataMutex);
    // An unchanged rate returns here, before the report, so screen capture is not told the same
    // rate twice.
    if (HaveEqualFrameDurations(fpsInfo, _sendroFpsInfo)) {
      return;
    }
    _sendroFpsInfo = fpsInfo;
    _guiStreamerFpsInfo = fpsInfo;
    guiStreamerFpsInfo = _guiStreamerFpsInfo;
    DataMutexLocked_UpdateClockFpsInfo();
  }
  // Outside the data mutex: screen capture takes its own locks here, and its frames reach
  // HandleVideoFrame (the data mutex) while it holds them.
  _delegate->Muxer_SetGuiStreamerFpsInfo(guiStreamerFpsInfo);
}

// Either value settles a pending missing-video decision, so a mode change that had been waiting
// for it takes effect before the new flag is stored.
void MuxerImp::SetSendroVideoUnavailable(bool unavailable) {
  std::lock_guard dataLock(_dataMutex);
  if (_potentiallyPendingTvu) {
    _potentiallyPendingTvu = false;
    DataMutexLocked_ApplyRequestedEffectiveStreamingMode();
  }
  _sendroVideoUnavailable = unavailable;
}

void MuxerImp::SetPotentiallyPendingTvu(bool pending) {
  std::lock_guard dataLock(_dataMutex);
  if (pending == _potentiallyPendingTvu) {
    return;
  }
  // Raising the flag leaves the applied mode alone. Lowering it applies the latest requested mode,
  // which may have changed several times in between.
  _potentiallyPendingTvu = pending;
  if (!pending) {
    DataMutexLocked_ApplyRequestedEffectiveStreamingMode();
  }
}

void MuxerImp::SetEffectiveStreamingMode(EffectiveStreamingMode mode) {
  std::lock_guard dataLock(_dataMutex);
  // While a decision is pending the request is only remembered. Applied Gui, pending, request
  // Sendro: the applied mode stays Gui until the flag is lowered, then becomes Sendro. A further
  // request for Gui before that cancels the change.
  const EffectiveStreamingMode current =
      _potentiallyPendingTvu ? _requestedEffectiveStreamingMode : _appliedEffectiveStreamingMode;
  _requestedEffectiveStreamingMode = mode;
  if (mode == current || _potentiallyPendingTvu) {
    return;
  }
  _appliedEffectiveStreamingMode = mode;
  DataMutexLocked_UpdateClockFpsInfo();
}

void MuxerImp::SetUserStreaming(bool on) {
  bool switchedOff = false;
  {
    std::lock_guard dataLock(_dataMutex);
    if (on == _userStreaming) {
      return;
    }
    _userStreaming = on;
    if (!on) {
      // Leaves no picture of either kind in the queue, which HandleVideoFrame checks for while
      // nobody streams. The newest of each kind survives as its fallback.
      DataMutexLocked_KeepSingleMostRecentVideoFrameOfKindAsFallback(VideoFrameKind::Sendro);
      DataMutexLocked_KeepSingleMostRecentVideoFrameOfKindAsFallback(VideoFrameKind::Gui);
      // A later stream must not open with the audio of this one.
      DataMutexLocked_ClearAudioFrameQueue();
    }
    {
      // Does the work of SetThreadRunState with the data mutex still held, so the streaming flag
      // and the merge thread's state change together for anyone who takes the data mutex.
      std::lock_guard mergeLock(_mergeMutex);
      const int newState = on ? kMuxerThreadRun : kMuxerThreadIdle;
      if (_mergeRunState.exchange(newState) != newState) {
        _clock->NotifyAll(_mergeCondition);
      }
    }
    // With the data mutex held: the hub re-enters its instance mutex, which this thread holds.
    if (on) {
      // A ready report for this start-up arriving on another thread waits for the data mutex until
      // the id is stored here, so it cannot come too early and be missed.
      _streamerStartupIdQ = _delegate->Muxer_StartStreamer(_clockFpsInfo.fps);
    } else {
      _delegate->Muxer_StopStreamer();
      _streamerStartupIdQ.reset();
    }
    switchedOff = !on;
  }
  if (switchedOff) {
    ClearAudioFrameBufferCache();
  }
}

void MuxerImp::HandleStreamingStartupReadyToReceiveFrames(int64_t startupId) {
  std::lock_guard dataLock(_dataMutex);
  // A late report from an earlier start-up is ignored: if the stream was restarted and id 4 is
  // awaited, a report for id 3 leaves it waiting. After a stop there is no id to match.
  if (_streamerStartupIdQ && *_streamerStartupIdQ == startupId) {
    _streamerStartupIdQ.reset();
  }
}

void MuxerImp::SetAudioMonitorEnabled(bool enabled) {
  std::lock_guard dataLock(_dataMutex);
  _audioMonitorEnabled = enabled;
}

// The monitor is notified before the clock id is set, and in StopClock after it is cleared, so the
// id exists only inside the monitor's playback. Starts and stops must alternate or the checks
// fail. Each start takes a fresh id, which sets a quick restart apart from the run before it.
void MuxerImp::StartClock() {
  _delegate->Muxer_NotifyAudioMonitorPlaybackWillStart();
  std::lock_guard dataLock(_dataMutex);
  Check(!_clockIdQ);
  _clockIdQ = _nextClockId;
  ++_nextClockId;
}

void MuxerImp::StopClock() {
  {
    std::lock_guard dataLock(_dataMutex);
    Check(_clockIdQ);
    _clockIdQ.reset();
  }
  _delegate->Muxer_NotifyAudioMonitorPlaybackDidStop();
}

void MuxerImp::HandleVideoFrame(VideoFrame videoFrame) {
  std::lock_guard dataLock(_dataMutex);
  // Read before the picture is moved away below.
  const VideoFrameKind videoFrameKind = videoFrame.GetKind();
  if (!_userStreaming) {
    // Nobody streams: the picture only keeps the fallback of its kind current.
    DataMutexLocked_RemoveAllVideoFramesOfKind(videoFrameKind);
    Check(_videoFrameQueue.empty());
    FallbackSlot(videoFrameKind) = std::move(videoFrame);
    return;
  }
  // A picture of the kind not being streamed replaces every older one of its kind, so at most one
  // of them waits.
  if (_appliedEffectiveStreamingMode == EffectiveStreamingMode::Gui && videoFrameKind == VideoFrameKind::Sendro) {
    // Clears the fallback slot of that kind too. With Gui applied and the queue holding Gui A,
    // Sendro B, an arriving Sendro C leaves Gui A, Sendro C.
    DataMutexLocked_RemoveAllVideoFramesOfKind(VideoFrameKind::Sendro);
  }
  if (_appliedEffectiveStreamingMode == EffectiveStreamingMode::Sendro && videoFrameKind == VideoFrameKind::Gui) {
    DataMutexLocked_RemoveAllVideoFramesOfKind(VideoFrameKind::Gui);
  }
  if (videoFrame.IsSendroRoleSingleFrame()) {
    // The editor shows single frames: the newest one is merged next.
    Check(VideoFrameKind::Sendro == videoFrameKind);
    DataMutexLocked_RemoveAllVideoFramesOfKind(VideoFrameKind::Sendro);
  }
  // The tick count records when the picture arrived. It is queued before the signal below, so a
  // woken waiter has something to find.
  _videoFrameQueue.push_back({std::move(videoFrame), _clockTickCount});
  DataMutexLocked_SetVideoFrameArrivedIfWaited();
}

void MuxerImp::HandlePreloadedVideoFrames(std::vector<VideoFrame> videoFrames) {
  // Needed before back() below, which is undefined on an empty vector.
  if (videoFrames.empty()) {
    return;
  }
  std::lock_guard dataLock(_dataMutex);
  if (!_userStreaming) {
    // The batch runs from oldest to newest, so its last picture alone becomes the fallback.
    VideoFrame& lastVideoFrame = videoFrames.back();
    const VideoFrameKind videoFrameKind = lastVideoFrame.GetKind();
    DataMutexLocked_RemoveAllVideoFramesOfKind(videoFrameKind);
    Check(_videoFrameQueue.empty());
    FallbackSlot(videoFrameKind) = std::move(lastVideoFrame);
    return;
  }
  if (_appliedEffectiveStreamingMode == EffectiveStreamingMode::Gui) {
    DataMutexLocked_RemoveAllVideoFramesOfKind(VideoFrameKind::Sendro);
  }
  // The whole batch shares one tick count and is queued in its given order, followed by a single
  // signal.
  for (VideoFrame& videoFrame : videoFrames) {
    _videoFrameQueue.push_back({std::move(videoFrame), _clockTickCount});
  }
  DataMutexLocked_SetVideoFrameArrivedIfWaited();
}

// Leaves the streaming flag, mode, rates and thread states as they are, so a running stream goes
// on with whatever arrives next.
void MuxerImp::Clear() {
  std::lock_guard dataLock(_dataMutex);
  DataMutexLocked_RemoveAllVideoFrames();
  DataMutexLocked_ClearAudioFrameQueue();
}

void MuxerImp::HandleResetBuffers() {}

MuxerSnapshot MuxerImp::GetSnapshotForTesting() {
  // A Sendro picture that is not converted yet is reported as 0, without asking it for a buffer.
  const auto idOf = [](const VideoFrame& videoFrame) -> int64_t {
    return videoFrame.GetKind() == VideoFrameKind::Sendro && !videoFrame.IsConverted()
               ? 0
               : videoFrame.GetBufferedVideoFrame().GetBuffer().GetDebugId();
  };
  std::lock_guard dataLock(_dataMutex);
  MuxerSnapshot snapshot{};
  for (const QueuedVideoFrame& queued : _videoFrameQueue) {
    snapshot.videoFrameQueue.emplace_back(queued.videoFrame.GetKind(), idOf(queued.videoFrame));
  }
  if (FallbackSlot(VideoFrameKind::Sendro).IsPresent()) {
    snapshot.sendroFallbackId = idOf(FallbackSlot(VideoFrameKind::Sendro));
  }
  if (FallbackSlot(VideoFrameKind::Gui).IsPresent()) {
    snapshot.guiFallbackId = idOf(FallbackSlot(VideoFrameKind::Gui));
  }
  for (const AudioItem& item : _audioItemQueue) {
    snapshot.audioQueueIds.push_back(item.audioFrame.GetBuffer().GetDebugId());
  }
  snapshot.requestedMode = _requestedEffectiveStreamingMode;
  snapshot.appliedMode = _appliedEffectiveStreamingMode;
  snapshot.clockFpsInfo = _clockFpsInfo;
  snapshot.fpsGeneration = _fpsGeneration;
  snapshot.streamerStartupIdQ = _streamerStartupIdQ;
  return snapshot;
}

void MuxerImp::DataMutexLocked_UpdateClockFpsInfo() {
  FpsInfo fpsInfo;
  switch (_appliedEffectiveStreamingMode) {
    case EffectiveStreamingMode::Sendro:
      fpsInfo = _sendroFpsInfo;
      break;
    case EffectiveStreamingMode::Gui:
      fpsInfo = _guiStreamerFpsInfo;
      break;
    default:
      fpsInfo = MakeDefaultFpsInfo();
      break;
  }
  // The generation rises only when the frame duration changes, so a reader can spot a new rate by
  // comparing one number. SetSendroFpsInfo gives both kinds the same rate, so a mere switch
  // between Sendro and Gui does not raise it.
  if (!HaveEqualFrameDurations(fpsInfo, _clockFpsInfo)) {
    _clockFpsInfo = fpsInfo;
    ++_fpsGeneration;
  }
}

void MuxerImp::DataMutexLocked_ApplyRequestedEffectiveStreamingMode() {
  if (_appliedEffectiveStreamingMode == _requestedEffectiveStreamingMode) {
    return;
  }
  _appliedEffectiveStreamingMode = _requestedEffectiveStreamingMode;
  DataMutexLocked_UpdateClockFpsInfo();
}

VideoFrame& MuxerImp::FallbackSlot(VideoFrameKind kind) {
  // at() rejects a kind outside the enumeration with std::out_of_range.
  return _fallbackVideoFrames.at(static_cast<size_t>(kind));
}

// Rebuilds the queue instead of erasing from its middle, which keeps the other kind in order.
// Removing Sendro from G1, S1, G2 leaves G1, G2 and an empty Sendro slot.
void MuxerImp::DataMutexLocked_RemoveAllVideoFramesOfKind(VideoFrameKind kind) {
  VideoFrame& slot = FallbackSlot(kind);
  std::deque<QueuedVideoFrame> kept;
  for (QueuedVideoFrame& queued : _videoFrameQueue) {
    if (queued.videoFrame.GetKind() == kind) {
      RecycleVideoFrameIn(queued.videoFrame);
    } else {
      kept.push_back(std::move(queued));
    }
  }
  _videoFrameQueue.swap(kept);
  if (slot.IsPresent()) {
    RecycleVideoFrameIn(slot);
  }
}

// Walks from oldest to newest, so the last match ends up in the slot. With S1 in the slot and S2,
// G1, S3 queued, S3 becomes the fallback, S1 and S2 are recycled and G1 stays queued. With no
// match the old fallback remains.
void MuxerImp::DataMutexLocked_KeepSingleMostRecentVideoFrameOfKindAsFallback(VideoFrameKind kind) {
  VideoFrame& slot = FallbackSlot(kind);
  std::deque<QueuedVideoFrame> kept;
  for (QueuedVideoFrame& queued : _videoFrameQueue) {
    if (queued.videoFrame.GetKind() == kind) {
      if (slot.IsPresent()) {
        RecycleVideoFrameIn(slot);
      }
      slot = std::move(queued.videoFrame);
    } else {
      kept.push_back(std::move(queued));
    }
  }
  _videoFrameQueue.swap(kept);
}

void MuxerImp::DataMutexLocked_RemoveAllVideoFrames() {
  for (QueuedVideoFrame& queued : _videoFrameQueue) {
    RecycleVideoFrameIn(queued.videoFrame);
  }
  _videoFrameQueue.clear();
  for (VideoFrame& slot : _fallbackVideoFrames) {
    if (slot.IsPresent()) {
      RecycleVideoFrameIn(slot);
    }
  }
}

void MuxerImp::DataMutexLocked_ClearAudioFrameQueue() {
  while (!_audioItemQueue.empty()) {
    AudioItem& item = _audioItemQueue.back();
    if (item.audioFrame.IsPresent()) {
      // Must precede pop_back, which destroys the frame.
      item.audioFrame.RecycleBufferIfLastUser();
    }
    _audioItemQueue.pop_back();
  }
}

void MuxerImp::DataMutexLocked_SetVideoFrameArrivedIfWaited() {
  if (!_extraWaitingForVideoFrame) {
    return;
  }
  // The flag is set under the waiter's own mutex so that the signal cannot slip in between its
  // test and its sleep.
  std::lock_guard extraWaitLock(_extraWaitMutex);
  _videoFrameArrived = true;
  _clock->NotifyAll(_extraWaitCondition);
}

}  // namespace Tamsel
