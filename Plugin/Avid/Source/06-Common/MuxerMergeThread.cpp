// The merge thread: while the user streams, once per frame period it pairs the next picture of the
// kind being streamed with the next block of the editor's audio and hands the pair to the hub. When
// a part is late it waits once, briefly, and otherwise repeats the last picture and fills silence,
// so the stream keeps its pace whatever the editor does.

#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "01-Base1/ThreadWork.h"
#include "02-Frame/AudioFrameBuffer.h"
#include "06-Common/MuxerImp.h"

namespace Tamsel {

namespace {

constexpr int32_t kAudioChannelCount = 2;

VideoFrameKind GetStreamedVideoFrameKind(EffectiveStreamingMode mode) {
  return mode == EffectiveStreamingMode::Gui ? VideoFrameKind::Gui : VideoFrameKind::Sendro;
}

VideoFrameKind GetOtherVideoFrameKind(VideoFrameKind kind) {
  return kind == VideoFrameKind::Gui ? VideoFrameKind::Sendro : VideoFrameKind::Gui;
}

void RecycleVideoFrameIn(VideoFrame& videoFrame) { RecycleVideoFrame(VideoFrame(std::move(videoFrame))); }

// Converts a host picture that is still the editor's buffer; returns whether a picture is there.
// A picture that cannot be read comes out empty and counts as missing.
bool ConvertIfNeededAndCheckPresent(VideoFrame& videoFrame) {
  if (!videoFrame.IsPresent()) {
    return false;
  }
  videoFrame.Unchecked_InPlaceConvertIfNeeded();
  return videoFrame.IsPresent();
}

}  // namespace

struct MuxerImp::MergeThreadState {
  FpsInfo fpsInfo;
  int64_t fpsGeneration = 0;
  MuxerClock::TimePoint t0{};
  int64_t n = 1;
  // Pairs emitted in this schedule: the index of the next frame period in the audio cadence, which
  // gives silent blocks the sample count the clock would have pulled for them.
  int64_t emittedFrameIndex = 0;
  VideoFrame videoFrame;
  AudioFrame audioFrame;
  bool audioFlag = false;
  bool incompleteRun = false;

  void RestartSchedule(MuxerClock& clock) {
    t0 = clock.Now();
    n = 1;
    emittedFrameIndex = 0;
  }
  int32_t GetSilentSampleCount() const { return GetAudioSampleCountOfFrame(fpsInfo, emittedFrameIndex); }
};

void MuxerImp::RunMergeThread() {
  SetThreadName("Tamsel:Muxer:Merge");
  MergeThreadState state;
  {
    std::lock_guard dataLock(_dataMutex);
    state.fpsInfo = _clockFpsInfo;
    state.fpsGeneration = _fpsGeneration;
  }
  bool newScheduleDue = true;
  for (;;) {
    const int runState = _mergeRunState;
    if (runState == kMuxerThreadQuit) {
      break;
    }
    if (runState == kMuxerThreadIdle) {
      WaitWhileIdle(_mergeRunState, _mergeMutex, _mergeCondition);
      state.incompleteRun = false;
      newScheduleDue = true;
      continue;
    }
    if (newScheduleDue) {
      newScheduleDue = false;
      state.RestartSchedule(*_clock);
    }
    bool repeatPass = false;
    if (!RunThreadWork("Tamsel::MuxerImp::RunMergeThread", [&] { repeatPass = MergeThread_RunPass(state); })) {
      // The stream keeps its pace: what the broken pass held goes, the next tick merges anew.
      MergeThread_DropCurrentParts(state);
    }
    if (repeatPass) {
      // The repeated pass belongs to the same tick: n stays.
      continue;
    }
    const MuxerClock::TimePoint deadline = GetGridTime(state.t0, state.n + 1, state.fpsInfo.frameDurationNumerator,
                                                       state.fpsInfo.frameDurationDenominator);
    ++state.n;
    if (deadline > _clock->Now()) {
      _clock->SleepUntil(deadline);
    }
  }
}

bool MuxerImp::MergeThread_RunPass(MergeThreadState& state) {
  bool rateChanged = false;
  bool emit = false;
  bool gateOpen = false;
  bool playing = false;
  bool videoMissing = false;
  bool audioMissing = false;
  bool extraWait = false;
  {
    std::lock_guard dataLock(_dataMutex);
    if (_fpsGeneration != state.fpsGeneration) {
      state.fpsInfo = _clockFpsInfo;
      state.fpsGeneration = _fpsGeneration;
      state.RestartSchedule(*_clock);
      rateChanged = _userStreaming;
    }

    bool usedVideoUnavailablePicture = false;
    if (!_userStreaming) {
      // Switched off a moment ago; the idle state is seen at the next tick.
      if (!_audioItemQueue.empty()) {
        state.audioFrame = std::move(_audioItemQueue.front().audioFrame);
        state.audioFlag = _audioItemQueue.front().flag;
        _audioItemQueue.pop_front();
      }
      state.incompleteRun = false;
      _extraWaitingForVideoFrame = false;
      _extraWaitingForAudioFrame = false;
      std::lock_guard extraWaitLock(_extraWaitMutex);
      _videoFrameArrived = false;
      _audioFrameArrived = false;
    } else {
      if (_sendroVideoUnavailable) {
        state.videoFrame = Make_SendroVideoUnavailable_VideoFrame();
        usedVideoUnavailablePicture = true;
      } else {
        DataMutexLocked_ProvideNextVideoFrameOfKind(GetStreamedVideoFrameKind(_appliedEffectiveStreamingMode),
                                                    &state.videoFrame);
      }
      playing = _clockIdQ.has_value();
      if (!_audioItemQueue.empty()) {
        state.audioFrame = std::move(_audioItemQueue.front().audioFrame);
        state.audioFlag = _audioItemQueue.front().flag;
        _audioItemQueue.pop_front();
      }

      videoMissing = !ConvertIfNeededAndCheckPresent(state.videoFrame);
      audioMissing = !state.audioFrame.IsPresent() && playing;
      _extraWaitingForVideoFrame = false;
      _extraWaitingForAudioFrame = false;
      {
        std::lock_guard extraWaitLock(_extraWaitMutex);
        _videoFrameArrived = false;
        _audioFrameArrived = false;
      }

      if (!videoMissing && !audioMissing) {
        DataMutexLocked_MergeThread_CopyVideoFrameAsFallback(state.videoFrame);
        emit = true;
        state.incompleteRun = false;
      } else if (!state.incompleteRun) {
        // The first incomplete pass of a run: put both parts back and wait once for what is missing.
        DataMutexLocked_MergeThread_RequeueVideoFrameIfPresent(&state.videoFrame);
        DataMutexLocked_MergeThread_RequeueAudioFrameIfPresent(playing, &state.audioFrame, state.audioFlag);
        _extraWaitingForVideoFrame = videoMissing;
        _extraWaitingForAudioFrame = audioMissing;
        Check(_extraWaitingForVideoFrame || _extraWaitingForAudioFrame);
        state.incompleteRun = true;
        extraWait = true;
      } else {
        const bool videoWasPresent = !videoMissing;
        if (DataMutexLocked_MergeThread_CompleteParts(&state.videoFrame, playing, &state.audioFrame,
                                                      &state.audioFlag, state.GetSilentSampleCount())) {
          if (videoWasPresent) {
            DataMutexLocked_MergeThread_CopyVideoFrameAsFallback(state.videoFrame);
          }
          emit = true;
        } else {
          // No picture of either kind exists: the audio waits for the next tick.
          DataMutexLocked_MergeThread_RequeueAudioFrameIfPresent(playing, &state.audioFrame, state.audioFlag);
          DataMutexLocked_MergeThread_TrimAudioWaitingWithoutPicture();
        }
      }
    }

    if (usedVideoUnavailablePicture) {
      // Host pictures that arrive while the substitute is shown are dropped; screen-capture pictures
      // are reduced to the newest.
      DataMutexLocked_RemoveAllVideoFramesOfKind(VideoFrameKind::Sendro);
      DataMutexLocked_KeepSingleMostRecentVideoFrameOfKindAsFallback(VideoFrameKind::Gui);
    }
    if (emit) {
      gateOpen = !_streamerStartupIdQ.has_value();
    }
  }

  if (emit && gateOpen) {
    MergeThread_EmitFrameToStream(state.videoFrame, playing, state.audioFrame, state.GetSilentSampleCount());
    ++state.emittedFrameIndex;
  }
  if (rateChanged) {
    _delegate->Muxer_SetStreamerFps(state.fpsInfo.fps);
  }
  MergeThread_DropCurrentParts(state);

  if (extraWait) {
    // Until 0.2 of a frame period past this tick's deadline: (n + 0.2) periods from t0.
    const MuxerClock::TimePoint deadline = GetGridTime(state.t0, 5 * state.n + 2, state.fpsInfo.frameDurationNumerator,
                                                       5 * state.fpsInfo.frameDurationDenominator);
    MergeThread_ExtraWait(deadline, videoMissing, audioMissing);
  }
  return extraWait;
}

void MuxerImp::MergeThread_DropCurrentParts(MergeThreadState& state) {
  if (state.videoFrame.IsPresent()) {
    RecycleVideoFrameIn(state.videoFrame);
  } else {
    state.videoFrame = VideoFrame();
  }
  if (state.audioFrame.IsPresent()) {
    state.audioFrame.RecycleBufferIfLastUser();
  }
}

void MuxerImp::MergeThread_ExtraWait(MuxerClock::TimePoint deadline, bool videoMissing, bool audioMissing) {
  std::unique_lock extraWaitLock(_extraWaitMutex);
  _clock->WaitUntil(extraWaitLock, _extraWaitCondition, deadline, [&] {
    if (videoMissing) {
      return _videoFrameArrived && (!audioMissing || _audioFrameArrived);
    }
    const bool audioFrameMissing = audioMissing;
    Check(audioFrameMissing);
    return _audioFrameArrived;
  });
}

void MuxerImp::DataMutexLocked_ProvideNextVideoFrameOfKind(VideoFrameKind kind, VideoFrame* outVideoFrame) {
  size_t index = 0;
  while (index < _videoFrameQueue.size() && _videoFrameQueue[index].GetKind() != kind) {
    ++index;
  }
  if (index == _videoFrameQueue.size()) {
    return;  // none of that kind: pictures of the other kind stay queued
  }
  *outVideoFrame = std::move(_videoFrameQueue[index]);
  // Everything in front of it is of the other kind; the newest of those becomes its fallback.
  for (size_t i = 0; i < index; ++i) {
    VideoFrame& slot = FallbackSlot(_videoFrameQueue[i].GetKind());
    if (slot.IsPresent()) {
      RecycleVideoFrameIn(slot);
    }
    slot = std::move(_videoFrameQueue[i]);
  }
  _videoFrameQueue.erase(_videoFrameQueue.begin(), _videoFrameQueue.begin() + static_cast<ptrdiff_t>(index) + 1);
}

void MuxerImp::DataMutexLocked_MergeThread_CopyVideoFrameAsFallback(const VideoFrame& videoFrame) {
  Check(videoFrame.IsPresent());
  VideoFrame& slot = FallbackSlot(videoFrame.GetKind());
  if (slot.IsPresent()) {
    RecycleVideoFrameIn(slot);
  }
  slot = VideoFrame(videoFrame);
}

void MuxerImp::DataMutexLocked_MergeThread_RequeueVideoFrameIfPresent(VideoFrame* videoFrame) {
  if (!videoFrame->IsPresent()) {
    return;
  }
  VideoFrame& slot = FallbackSlot(videoFrame->GetKind());
  if (slot.IsPresent()) {
    RecycleVideoFrameIn(slot);
  }
  _videoFrameQueue.push_front(VideoFrame(std::move(*videoFrame)));
}

void MuxerImp::DataMutexLocked_MergeThread_RequeueAudioFrameIfPresent(bool /*playing*/, AudioFrame* audioFrame,
                                                                      bool flag) {
  if (!audioFrame->IsPresent()) {
    return;
  }
  _audioItemQueue.push_front(AudioItem{std::move(*audioFrame), flag});
}

bool MuxerImp::DataMutexLocked_MergeThread_CompleteParts(VideoFrame* videoFrame, bool playing, AudioFrame* audioFrame,
                                                         bool* flag, int32_t silentSampleCount) {
  if (!ConvertIfNeededAndCheckPresent(*videoFrame)) {
    *videoFrame = VideoFrame();
    const VideoFrameKind appliedKind = GetStreamedVideoFrameKind(_appliedEffectiveStreamingMode);
    for (VideoFrameKind kind : {appliedKind, GetOtherVideoFrameKind(appliedKind)}) {
      const VideoFrame& slot = FallbackSlot(kind);
      if (!slot.IsPresent()) {
        continue;
      }
      VideoFrame copy(slot);
      if (ConvertIfNeededAndCheckPresent(copy)) {
        *videoFrame = std::move(copy);
        break;
      }
    }
  }
  const bool videoPresent = videoFrame->IsPresent();
  if (videoPresent && playing && !audioFrame->IsPresent()) {
    *audioFrame = ProvideSilentAudioFrame(silentSampleCount);
    *flag = false;
  }
  return videoPresent;
}

void MuxerImp::DataMutexLocked_MergeThread_TrimAudioWaitingWithoutPicture() {
  while (_audioItemQueue.size() > kMaxAudioItemsWaitingWithoutPicture) {
    AudioItem& oldest = _audioItemQueue.front();
    if (oldest.audioFrame.IsPresent()) {
      oldest.audioFrame.RecycleBufferIfLastUser();
    }
    _audioItemQueue.pop_front();
  }
}

void MuxerImp::MergeThread_EmitFrameToStream(const VideoFrame& videoFrame, bool audioRequired,
                                             const AudioFrame& audioFrame, int32_t silentSampleCount) {
  Check(videoFrame.IsPresent());
  if (audioRequired) {
    Check(audioFrame.IsPresent());
  }
  if (audioFrame.IsPresent()) {
    _delegate->Muxer_EmitFrameToStream(videoFrame, audioFrame);
    return;
  }
  AudioFrame silentAudioFrame = ProvideSilentAudioFrame(silentSampleCount);
  _delegate->Muxer_EmitFrameToStream(videoFrame, silentAudioFrame);
  silentAudioFrame.RecycleBufferIfLastUser();
}

AudioFrame MuxerImp::ProvideSilentAudioFrame(int32_t sampleCount) {
  AudioFrame audioFrame(ProvideAudioFrameBufferSp());
  AudioFrameBuffer& buffer = audioFrame.GetBuffer();
  buffer.Configure(sampleCount, kAudioChannelCount);
  // A pooled block keeps its old samples.
  buffer.FillRestWithSilence(0);
  return audioFrame;
}

}  // namespace Tamsel
