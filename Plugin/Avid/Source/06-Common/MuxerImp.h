// The muxer's implementation, shared by its three source files: the state and the frame queue
// (Muxer.cpp), the clock thread (MuxerClockThread.cpp) and the merge thread (MuxerMergeThread.cpp).
//
// Lock order inside the muxer: _dataMutex, then _mergeMutex or _extraWaitMutex, then the frame
// buffer pools' mutexes, then a buffer's use-count mutex. _clockMutex is never taken with
// _dataMutex held. _guiStreamerFpsReportMutex comes before _dataMutex and is held only by
// SetSendroFpsInfo and the constructor.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "06-Common/Muxer.h"
#include "06-Common/MuxerClock.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "ACF/ACFPtr.h"
#include "HWcommon/HWcommon_Timer.h"
#include "HWSDK/IAudio_Callbacks.h"
#include "HWSDK/IHWSDKNotification.h"
#include "HWSDK/INotifyParams_TOFCallback.h"

namespace Tamsel {

// Run states of the two threads.
inline constexpr int kMuxerThreadRun = 0;
inline constexpr int kMuxerThreadIdle = 1;
inline constexpr int kMuxerThreadQuit = 2;

// With no picture to pair it with, the merge thread keeps at most this many blocks of audio waiting,
// so that a stretch without pictures does not leave the audio late for the rest of the stream.
inline constexpr size_t kMaxAudioItemsWaitingWithoutPicture = 1;

// The state tests look at; pictures are named by their buffer's debug id (0 for an unconverted
// host picture).
struct MuxerSnapshot {
  std::vector<std::pair<VideoFrameKind, int64_t>> videoFrameQueue;
  std::optional<int64_t> sendroFallbackId;
  std::optional<int64_t> guiFallbackId;
  std::vector<int64_t> audioQueueIds;
  EffectiveStreamingMode requestedMode;
  EffectiveStreamingMode appliedMode;
  FpsInfo clockFpsInfo;
  int64_t fpsGeneration;
  std::optional<int64_t> streamerStartupIdQ;
};

class MuxerImp : public virtual Muxer {
 public:
  MuxerImp(MuxerDelegate* delegate, MuxerClock* clock);
  ~MuxerImp() override;
  MuxerImp(const MuxerImp&) = delete;
  MuxerImp& operator=(const MuxerImp&) = delete;

  void SetNotificationCallbackQ(HWSDK::IHWSDKNotification* notificationQ,
                                HWSDK::INotifyParams_TOFCallback* tofCallbackParamsQ) override;
  void SetAudioCallbacksQ(HWSDK::IAudio_Callbacks* audioCallbacksQ) override;
  void SetSendroFpsInfo(const FpsInfo& fpsInfo) override;
  void SetSendroVideoUnavailable(bool unavailable) override;
  void SetPotentiallyPendingTvu(bool pending) override;
  void SetEffectiveStreamingMode(EffectiveStreamingMode mode) override;
  void SetUserStreaming(bool on) override;
  void HandleStreamingStartupReadyToReceiveFrames(int64_t startupId) override;
  void SetAudioMonitorEnabled(bool enabled) override;
  void StartClock() override;
  void StopClock() override;
  void HandleVideoFrame(VideoFrame videoFrame) override;
  void HandlePreloadedVideoFrames(std::vector<VideoFrame> videoFrames) override;
  void Clear() override;
  void HandleResetBuffers() override;

  MuxerSnapshot GetSnapshotForTesting();

  struct AudioItem {
    AudioFrame audioFrame;
    bool flag = false;
    // The clock tick that pulled it: its place in the playback.
    int64_t clockTick = 0;
  };
  // A picture waiting to be merged, with the clock tick during which it arrived: a host picture
  // answers that tick's time of frame or an earlier one's.
  struct QueuedVideoFrame {
    VideoFrame videoFrame;
    int64_t arrivalTick = 0;
  };

 private:
  // The merge thread's own state between passes.
  struct MergeThreadState;

  // State and queues (Muxer.cpp).
  void DataMutexLocked_UpdateClockFpsInfo();
  void DataMutexLocked_ApplyRequestedEffectiveStreamingMode();
  void DataMutexLocked_RemoveAllVideoFramesOfKind(VideoFrameKind kind);
  void DataMutexLocked_KeepSingleMostRecentVideoFrameOfKindAsFallback(VideoFrameKind kind);
  void DataMutexLocked_RemoveAllVideoFrames();
  void DataMutexLocked_ClearAudioFrameQueue();
  void DataMutexLocked_SetVideoFrameArrivedIfWaited();
  VideoFrame& FallbackSlot(VideoFrameKind kind);
  // Sets a thread's run state under its mutex; wakes the thread only when the state changed.
  void SetThreadRunState(std::atomic<int>& runState, std::mutex& mutex, std::condition_variable& condition,
                         int newState);
  // Waits while the state is idle; returns the state that ended the wait.
  int WaitWhileIdle(std::atomic<int>& runState, std::mutex& mutex, std::condition_variable& condition);

  // Clock thread (MuxerClockThread.cpp).
  // A failed pull is logged once per playback (run of the editor's clock).
  struct PullFailureLog {
    std::optional<int64_t> loggedClockIdQ;
  };
  void RunClockThread();
  void ClockThread_PullAndUseAudioFrame(int32_t sampleCount, HWSDK::IAudio_Callbacks& audioCallbacks, int64_t clockId,
                                        int64_t clockTick, PullFailureLog& pullFailureLog);
  // A pull that fails with any code but the editor's "no audio" leaves the code in
  // `outFailedResult`; either way the frame is complete (silent).
  static AudioFrame ClockThread_ProduceAudioFrame(int32_t sampleCount, HWSDK::IAudio_Callbacks* audioCallbacks,
                                                  ACFRESULT* outFailedResult);
  void RunClockThread_UseAudioFrame(AudioFrame audioFrame, int64_t clockTick);
  void ClockThread_UpdateCountersAndNotify(HWcommon::TimerBase& timer, HWSDK::IHWSDKNotification* notification,
                                           HWSDK::INotifyParams_TOFCallback* tofCallbackParamsQ);

  // Merge thread (MuxerMergeThread.cpp).
  void RunMergeThread();
  // One pass; returns true when the pass asks for the extra wait before it is repeated.
  bool MergeThread_RunPass(MergeThreadState& state);
  // Recycles the pass's picture and audio, leaving both empty.
  void MergeThread_DropCurrentParts(MergeThreadState& state);
  void MergeThread_ExtraWait(MuxerClock::TimePoint deadline, bool waitForVideo, bool waitForAudio);
  void DataMutexLocked_ProvideNextVideoFrameOfKind(VideoFrameKind kind, VideoFrame* outVideoFrame,
                                                   int64_t* outArrivalTick);
  void DataMutexLocked_MergeThread_TakeNextAudioFrame(MergeThreadState& state);
  bool DataMutexLocked_MergeThread_ReleaseLateHostPictures(MergeThreadState& state);
  void DataMutexLocked_MergeThread_CopyVideoFrameAsFallback(const VideoFrame& videoFrame);
  void DataMutexLocked_MergeThread_RequeueVideoFrameIfPresent(VideoFrame* videoFrame, int64_t arrivalTick);
  void DataMutexLocked_MergeThread_RequeueAudioFrameIfPresent(bool playing, AudioFrame* audioFrame, bool flag,
                                                             int64_t clockTick);
  bool DataMutexLocked_MergeThread_CompleteParts(VideoFrame* videoFrame, bool playing, AudioFrame* audioFrame,
                                                 bool* flag, int32_t silentSampleCount);
  void DataMutexLocked_MergeThread_TrimAudioWaitingWithoutPicture();
  void MergeThread_EmitFrameToStream(const VideoFrame& videoFrame, bool audioRequired, const AudioFrame& audioFrame,
                                     int32_t silentSampleCount);
  static AudioFrame ProvideSilentAudioFrame(int32_t sampleCount);

  MuxerDelegate* const _delegate;
  MuxerClock* const _clock;

  std::atomic<int> _mergeRunState{kMuxerThreadIdle};
  std::condition_variable _mergeCondition;
  std::mutex _mergeMutex;

  std::atomic<int> _clockRunState{kMuxerThreadIdle};
  std::condition_variable _clockCondition;
  std::mutex _clockMutex;

  HostHandlerSharedData* _sharedDataPtr = nullptr;

  ACFPtr<HWSDK::IHWSDKNotification> _notificationQ;
  ACFPtr<HWSDK::INotifyParams_TOFCallback> _tofCallbackParamsQ;
  ACFPtr<HWSDK::IAudio_Callbacks> _audioCallbacksQ;

  FpsInfo _sendroFpsInfo;
  FpsInfo _guiStreamerFpsInfo;
  FpsInfo _clockFpsInfo;
  int64_t _fpsGeneration = 0;

  bool _sendroVideoUnavailable = false;
  bool _potentiallyPendingTvu = false;
  EffectiveStreamingMode _requestedEffectiveStreamingMode = EffectiveStreamingMode::Sendro;
  EffectiveStreamingMode _appliedEffectiveStreamingMode = EffectiveStreamingMode::Sendro;
  bool _userStreaming = false;
  std::optional<int64_t> _streamerStartupIdQ;
  bool _audioMonitorEnabled = false;
  std::optional<int64_t> _clockIdQ;
  int64_t _nextClockId = 1;

  int64_t _clockTickCount = 0;  // the clock thread's ticks so far
  std::deque<QueuedVideoFrame> _videoFrameQueue;
  std::deque<AudioItem> _audioItemQueue;
  std::array<VideoFrame, 2> _fallbackVideoFrames;

  bool _extraWaitingForVideoFrame = false;  // under _dataMutex
  bool _extraWaitingForAudioFrame = false;  // under _dataMutex
  bool _videoFrameArrived = false;          // under _extraWaitMutex
  bool _audioFrameArrived = false;          // under _extraWaitMutex
  std::condition_variable _extraWaitCondition;
  std::mutex _extraWaitMutex;

  std::mutex _dataMutex;
  std::mutex _guiStreamerFpsReportMutex;

  std::thread _mergeThread;
  std::thread _clockThread;
};

}  // namespace Tamsel
