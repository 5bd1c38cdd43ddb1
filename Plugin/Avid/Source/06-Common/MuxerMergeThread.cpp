// The merge thread: while the user streams, once per frame period it pairs the next picture of the
// kind being streamed with the next block of the editor's audio and hands the pair to the hub. When
// a part is late it waits, at most until the next slot begins, and otherwise repeats the last
// picture or fills silence, so the stream keeps its pace whatever the editor does. Pictures and
// audio stay paired by their place in the playback: a part that comes after its slot went out
// without it is dropped rather than merged into a later slot.

#include <algorithm>
#include <chrono>
#include <optional>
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
  int64_t videoArrivalTick = 0;
  AudioFrame audioFrame;
  bool audioFlag = false;
  std::optional<int64_t> audioClockTickQ;  // present while audioFrame is a block of the editor's
  // When a pass of this tick first held the editor's audio (its picture may come a little later),
  // and when the last slot's audio was first held (the next block is due a period after it).
  std::optional<MuxerClock::TimePoint> audioHeldSinceQ;
  std::optional<MuxerClock::TimePoint> lastAudioHeldAtQ;
  // A pass found no picture and the next ones do not wait for one: the editor sends none.
  bool incompleteRun = false;

  // The place in the playback, while the editor's clock plays: the clock tick whose audio the next
  // slot takes, and the slots that went out without the host picture they were owed. Both keep
  // pictures and audio paired after a late part (see ReleaseLateHostPictures and
  // TakeNextAudioFrame).
  std::optional<int64_t> nextAudioClockTickQ;
  int64_t slotsWithoutHostPicture = 0;

  void RestartSchedule(MuxerClock& clock) {
    t0 = clock.Now();
    n = 1;
    emittedFrameIndex = 0;
  }
  void ForgetPlaybackPlace() {
    nextAudioClockTickQ.reset();
    slotsWithoutHostPicture = 0;
    lastAudioHeldAtQ.reset();
  }
  // The end of this tick's slot, where the next one begins.
  MuxerClock::TimePoint GetSlotEnd() const {
    return GetGridTime(t0, n + 1, fpsInfo.frameDurationNumerator, fpsInfo.frameDurationDenominator);
  }
  // How long missing parts are waited for: until the slot ends, and at least half a period past
  // the moment they are due. A block is due a period after the last one, a picture when its audio
  // came (the editor sends the picture of a tick when it hears of the tick, about when the clock
  // pulls the tick's audio). Where that falls in the slot depends only on when streaming started.
  MuxerClock::TimePoint GetAudioDeadline(MuxerClock::TimePoint slotEnd) const {
    if (!lastAudioHeldAtQ) return slotEnd;
    return std::max(slotEnd, *lastAudioHeldAtQ + GetHalfPeriod() * 3);
  }
  MuxerClock::TimePoint GetPictureDeadline(MuxerClock::TimePoint slotEnd) const {
    if (!audioHeldSinceQ) return slotEnd;
    return std::max(slotEnd, *audioHeldSinceQ + GetHalfPeriod());
  }
  std::chrono::nanoseconds GetHalfPeriod() const {
    return std::chrono::nanoseconds(fpsInfo.frameDurationNumerator * 500'000'000 / fpsInfo.frameDurationDenominator);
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
      state.ForgetPlaybackPlace();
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
      state.audioHeldSinceQ.reset();
    }
    if (repeatPass) {
      // The repeated pass belongs to the same tick: n stays.
      continue;
    }
    const MuxerClock::TimePoint deadline = state.GetSlotEnd();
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
  bool waitForVideo = false;
  bool waitForAudio = false;
  bool extraWait = false;
  MuxerClock::TimePoint slotEnd{};
  MuxerClock::TimePoint waitDeadline{};
  {
    std::lock_guard dataLock(_dataMutex);
    if (_fpsGeneration != state.fpsGeneration) {
      state.fpsInfo = _clockFpsInfo;
      state.fpsGeneration = _fpsGeneration;
      state.RestartSchedule(*_clock);
      rateChanged = _userStreaming;
    }
    slotEnd = state.GetSlotEnd();

    bool usedVideoUnavailablePicture = false;
    if (!_userStreaming) {
      // Switched off a moment ago; the idle state is seen at the next tick.
      if (!_audioItemQueue.empty()) {
        state.audioFrame = std::move(_audioItemQueue.front().audioFrame);
        state.audioFlag = _audioItemQueue.front().flag;
        _audioItemQueue.pop_front();
      }
      state.incompleteRun = false;
      state.ForgetPlaybackPlace();
      _extraWaitingForVideoFrame = false;
      _extraWaitingForAudioFrame = false;
      std::lock_guard extraWaitLock(_extraWaitMutex);
      _videoFrameArrived = false;
      _audioFrameArrived = false;
    } else {
      playing = _clockIdQ.has_value();
      if (!playing) {
        state.ForgetPlaybackPlace();
      }
      DataMutexLocked_MergeThread_TakeNextAudioFrame(state);
      const VideoFrameKind streamedKind = GetStreamedVideoFrameKind(_appliedEffectiveStreamingMode);
      // The slot is owed a host picture: the editor plays and its pictures are streamed.
      const bool hostPictureOwed = playing && !_sendroVideoUnavailable && streamedKind == VideoFrameKind::Sendro;
      bool releasedLatePicture = false;
      if (_sendroVideoUnavailable) {
        state.videoFrame = Make_SendroVideoUnavailable_VideoFrame();
        usedVideoUnavailablePicture = true;
      } else {
        DataMutexLocked_ProvideNextVideoFrameOfKind(streamedKind, &state.videoFrame, &state.videoArrivalTick);
        if (hostPictureOwed) {
          releasedLatePicture = DataMutexLocked_MergeThread_ReleaseLateHostPictures(state);
        }
      }

      const bool videoMissing = !ConvertIfNeededAndCheckPresent(state.videoFrame);
      const bool audioMissing = !state.audioFrame.IsPresent() && playing;
      _extraWaitingForVideoFrame = false;
      _extraWaitingForAudioFrame = false;
      {
        std::lock_guard extraWaitLock(_extraWaitMutex);
        _videoFrameArrived = false;
        _audioFrameArrived = false;
      }
      // Missing audio is always waited for, as the clock pulls a block every tick. A missing
      // picture is waited for once per run of slots without pictures, or when the one that came
      // was released as late (its successor is on its way).
      const MuxerClock::TimePoint now = _clock->Now();
      if (state.audioClockTickQ && !state.audioHeldSinceQ) {
        state.audioHeldSinceQ = now;
      }
      const MuxerClock::TimePoint audioDeadline = state.GetAudioDeadline(slotEnd);
      const MuxerClock::TimePoint pictureDeadline = state.GetPictureDeadline(slotEnd);
      // A block comes only while the clock ticks with the editor's audio callbacks.
      const bool audioComing = !_notificationQ.isNull() && !_audioCallbacksQ.isNull();
      waitForAudio = audioMissing && audioComing && now < audioDeadline;
      waitForVideo = videoMissing && (!state.incompleteRun || releasedLatePicture) && now < pictureDeadline;

      if (!videoMissing && !audioMissing) {
        DataMutexLocked_MergeThread_CopyVideoFrameAsFallback(state.videoFrame);
        emit = true;
        state.incompleteRun = false;
      } else if (waitForVideo || waitForAudio) {
        // Put both parts back and wait for what is missing; the pass is then repeated.
        DataMutexLocked_MergeThread_RequeueVideoFrameIfPresent(&state.videoFrame, state.videoArrivalTick);
        DataMutexLocked_MergeThread_RequeueAudioFrameIfPresent(playing, &state.audioFrame, state.audioFlag,
                                                               state.audioClockTickQ.value_or(0));
        state.audioClockTickQ.reset();
        // Audio first: once it is there, the pass knows how long its picture may take.
        _extraWaitingForVideoFrame = waitForVideo && !waitForAudio;
        _extraWaitingForAudioFrame = waitForAudio;
        Check(_extraWaitingForVideoFrame || _extraWaitingForAudioFrame);
        waitDeadline = waitForAudio ? audioDeadline : pictureDeadline;
        extraWait = true;
      } else {
        const bool videoWasPresent = !videoMissing;
        if (DataMutexLocked_MergeThread_CompleteParts(&state.videoFrame, playing, &state.audioFrame,
                                                      &state.audioFlag, state.GetSilentSampleCount())) {
          if (videoWasPresent) {
            DataMutexLocked_MergeThread_CopyVideoFrameAsFallback(state.videoFrame);
          }
          emit = true;
          state.incompleteRun = videoMissing;
          if (videoMissing && hostPictureOwed) {
            ++state.slotsWithoutHostPicture;
          }
          if (audioMissing && state.nextAudioClockTickQ) {
            // This slot's block went out as silence; when it comes, it is too late for any slot.
            ++*state.nextAudioClockTickQ;
          }
        } else {
          // No picture of either kind exists: the audio waits for the next tick.
          DataMutexLocked_MergeThread_RequeueAudioFrameIfPresent(playing, &state.audioFrame, state.audioFlag,
                                                                 state.audioClockTickQ.value_or(0));
          state.audioClockTickQ.reset();
          DataMutexLocked_MergeThread_TrimAudioWaitingWithoutPicture();
          state.incompleteRun = true;
        }
      }
      if (emit && playing && state.audioClockTickQ) {
        state.nextAudioClockTickQ = *state.audioClockTickQ + 1;
        state.lastAudioHeldAtQ = state.audioHeldSinceQ;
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
    MergeThread_ExtraWait(waitDeadline, waitForVideo && !waitForAudio, waitForAudio);
  } else {
    state.audioHeldSinceQ.reset();
  }
  return extraWait;
}

void MuxerImp::DataMutexLocked_MergeThread_TakeNextAudioFrame(MergeThreadState& state) {
  // Blocks of ticks whose slots already went out with silence (the clock thread was held up) are
  // too late for any slot: merged now, they would put every later block a slot late for the rest
  // of the playback, and keep the queue that much deeper.
  while (!_audioItemQueue.empty() && state.nextAudioClockTickQ &&
         _audioItemQueue.front().clockTick < *state.nextAudioClockTickQ) {
    AudioItem& stale = _audioItemQueue.front();
    if (stale.audioFrame.IsPresent()) {
      stale.audioFrame.RecycleBufferIfLastUser();
    }
    _audioItemQueue.pop_front();
  }
  if (_audioItemQueue.empty()) {
    return;
  }
  AudioItem& oldest = _audioItemQueue.front();
  state.audioFrame = std::move(oldest.audioFrame);
  state.audioFlag = oldest.flag;
  state.audioClockTickQ = oldest.clockTick;
  _audioItemQueue.pop_front();
}

bool MuxerImp::DataMutexLocked_MergeThread_ReleaseLateHostPictures(MergeThreadState& state) {
  // A host picture that arrived before the tick of the audio it would go out with answers an
  // earlier tick, one whose slot already went out with the fallback. Sent now, it would leave every
  // later picture paired with the audio of the tick after its own; it is released instead, at most
  // as many as slots went without their picture. (A picture the editor sent ahead, while it
  // preloaded, is older than its audio too, but no slot went without it. A single frame the editor
  // shows stands for itself.)
  bool released = false;
  while (state.slotsWithoutHostPicture > 0 && state.audioClockTickQ && state.videoFrame.IsPresent() &&
         !state.videoFrame.IsSendroRoleSingleFrame() && state.videoArrivalTick < *state.audioClockTickQ) {
    RecycleVideoFrameIn(state.videoFrame);
    --state.slotsWithoutHostPicture;
    released = true;
    DataMutexLocked_ProvideNextVideoFrameOfKind(VideoFrameKind::Sendro, &state.videoFrame, &state.videoArrivalTick);
  }
  return released;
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
  state.audioClockTickQ.reset();
}

void MuxerImp::MergeThread_ExtraWait(MuxerClock::TimePoint deadline, bool waitForVideo, bool waitForAudio) {
  std::unique_lock extraWaitLock(_extraWaitMutex);
  _clock->WaitUntil(extraWaitLock, _extraWaitCondition, deadline, [&] {
    if (waitForVideo) {
      return _videoFrameArrived;
    }
    const bool audioFrameMissing = waitForAudio;
    Check(audioFrameMissing);
    return _audioFrameArrived;
  });
}

void MuxerImp::DataMutexLocked_ProvideNextVideoFrameOfKind(VideoFrameKind kind, VideoFrame* outVideoFrame,
                                                           int64_t* outArrivalTick) {
  size_t index = 0;
  while (index < _videoFrameQueue.size() && _videoFrameQueue[index].videoFrame.GetKind() != kind) {
    ++index;
  }
  if (index == _videoFrameQueue.size()) {
    return;  // none of that kind: pictures of the other kind stay queued
  }
  *outVideoFrame = std::move(_videoFrameQueue[index].videoFrame);
  *outArrivalTick = _videoFrameQueue[index].arrivalTick;
  // Everything in front of it is of the other kind; the newest of those becomes its fallback.
  for (size_t i = 0; i < index; ++i) {
    VideoFrame& slot = FallbackSlot(_videoFrameQueue[i].videoFrame.GetKind());
    if (slot.IsPresent()) {
      RecycleVideoFrameIn(slot);
    }
    slot = std::move(_videoFrameQueue[i].videoFrame);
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

void MuxerImp::DataMutexLocked_MergeThread_RequeueVideoFrameIfPresent(VideoFrame* videoFrame, int64_t arrivalTick) {
  if (!videoFrame->IsPresent()) {
    return;
  }
  VideoFrame& slot = FallbackSlot(videoFrame->GetKind());
  if (slot.IsPresent()) {
    RecycleVideoFrameIn(slot);
  }
  _videoFrameQueue.push_front({VideoFrame(std::move(*videoFrame)), arrivalTick});
}

void MuxerImp::DataMutexLocked_MergeThread_RequeueAudioFrameIfPresent(bool /*playing*/, AudioFrame* audioFrame,
                                                                      bool flag, int64_t clockTick) {
  if (!audioFrame->IsPresent()) {
    return;
  }
  _audioItemQueue.push_front(AudioItem{std::move(*audioFrame), flag, clockTick});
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
