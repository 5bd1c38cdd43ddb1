// The clock thread: the pace of the editor's playback. Once per frame period it advances the
// playback counters, tells the editor the new time of frame, pulls one frame period of audio while
// the editor's clock runs, and reports the tick to the hub.

#include <algorithm>
#include <memory>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/MiscFuncs-Avid.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "01-Base1/ThreadWork.h"
#include "02-Frame/AudioFrameBuffer.h"
#include "06-Common/MuxerImp.h"
#include "08-HostHandler-Avid/DebugDesc-Avid.h"
#include "08-HostHandler-Avid/ErrorLogger-Avid.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "HWcommon/HWcommon_Timer.h"

namespace Tamsel {

namespace {

constexpr int32_t kAudioChannelCount = 2;

}  // namespace

void MuxerImp::RunClockThread() {
  SetThreadName("Tamsel:Muxer:Clock");
  DummyErrLog errLog;
  std::unique_ptr<HWcommon::TimerBase> timer = CreateHwcTimer(errLog, HWcommon::kTimerType_Monotonic);

  FpsInfo fpsInfo;
  int64_t fpsGeneration = 0;
  {
    std::lock_guard dataLock(_dataMutex);
    fpsInfo = _clockFpsInfo;
    fpsGeneration = _fpsGeneration;
  }
  // Samples per tick follow the exact cadence of the rate (1602, 1601, 1602, ... at 29.97), so the
  // editor is asked for exactly 48000 samples per second of playback.
  AudioSampleCadence audioSampleCadence(fpsInfo);
  MuxerClock::TimePoint t0{};
  int64_t n = 1;
  bool newScheduleDue = true;
  PullFailureLog pullFailureLog;

  for (;;) {
    const int runState = _clockRunState;
    if (runState == kMuxerThreadQuit) {
      break;
    }
    if (runState == kMuxerThreadIdle) {
      WaitWhileIdle(_clockRunState, _clockMutex, _clockCondition);
      newScheduleDue = true;
      continue;
    }
    if (newScheduleDue) {
      newScheduleDue = false;
      t0 = _clock->Now();
      n = 1;
      audioSampleCadence.Restart(fpsInfo);
    }

    // The tick's own references: a concurrent change of the host objects releases them only after
    // this tick.
    ACFPtr<HWSDK::IHWSDKNotification> notification;
    ACFPtr<HWSDK::INotifyParams_TOFCallback> tofCallbackParams;
    ACFPtr<HWSDK::IAudio_Callbacks> audioCallbacks;
    std::optional<int64_t> clockIdQ;
    int64_t clockTick = 0;
    {
      std::lock_guard dataLock(_dataMutex);
      // Counted before the editor hears of the tick: a picture that answers it arrives later.
      clockTick = ++_clockTickCount;
      notification = _notificationQ;
      tofCallbackParams = _tofCallbackParamsQ;
      audioCallbacks = _audioCallbacksQ;
      clockIdQ = _clockIdQ;
      if (_fpsGeneration != fpsGeneration) {
        fpsInfo = _clockFpsInfo;
        fpsGeneration = _fpsGeneration;
        t0 = _clock->Now();
        n = 1;
        audioSampleCadence.Restart(fpsInfo);
      }
    }

    // Whatever the tick's work throws, the editor's clock keeps its pace.
    RunThreadWork("Tamsel::MuxerImp::RunClockThread", [&] {
      if (!notification.isNull()) {
        ClockThread_UpdateCountersAndNotify(*timer, notification.get(), tofCallbackParams.get());
      }
      if (!audioCallbacks.isNull() && clockIdQ) {
        ClockThread_PullAndUseAudioFrame(audioSampleCadence.TakeNextFrameSampleCount(), *audioCallbacks, *clockIdQ,
                                         clockTick, pullFailureLog);
      }
      _delegate->Muxer_HandleClockTick();
    });

    const MuxerClock::TimePoint deadline =
        GetGridTime(t0, n + 1, fpsInfo.frameDurationNumerator, fpsInfo.frameDurationDenominator);
    if (deadline > _clock->Now()) {
      _clock->SleepUntil(deadline);
    }
    ++n;
  }
}

void MuxerImp::ClockThread_UpdateCountersAndNotify(HWcommon::TimerBase& timer,
                                                    HWSDK::IHWSDKNotification* notification,
                                                    HWSDK::INotifyParams_TOFCallback* tofCallbackParamsQ) {
  int64_t tofCount = 0;
  bool isPlaying = false;
  bool raisedUnderrunCount = false;
  {
    HostHandlerSharedData& shared = *_sharedDataPtr;
    std::lock_guard sharedLock(shared.mutex);
    const int64_t before = shared.tofCount;
    shared.tofCount = before + 1;
    tofCount = shared.tofCount;
    isPlaying = shared.playbackModeQ.has_value();
    if (shared.playbackModeQ == VideoPlaybackMode::Streaming) {
      // Frames the editor should have sent by now beyond those it did: at most one more late frame
      // per tick, and never fewer than counted before.
      const int64_t expected = before - (shared.tofAtStart + shared.receivedFrames);
      const int64_t oldUnderrunCount = shared.underrunCount;
      shared.underrunCount = std::clamp(expected, oldUnderrunCount, oldUnderrunCount + 1);
      raisedUnderrunCount = shared.underrunCount != oldUnderrunCount;
    }
  }
  int64_t time = 0;
  timer.GetTime(&time);
  if (tofCallbackParamsQ != nullptr) {
    tofCallbackParamsQ->Fill(time, tofCount, isPlaying && !raisedUnderrunCount, isPlaying);
  }
  notification->Notify(HWSDK::kNotificationCode_TimeOfFrame, 0, tofCallbackParamsQ);
}

void MuxerImp::ClockThread_PullAndUseAudioFrame(int32_t sampleCount, HWSDK::IAudio_Callbacks& audioCallbacks,
                                                 int64_t clockId, int64_t clockTick,
                                                 PullFailureLog& pullFailureLog) {
  ACFRESULT failedResult = ACF_OK;
  AudioFrame audioFrame = ClockThread_ProduceAudioFrame(sampleCount, &audioCallbacks, &failedResult);
  if (ACFFAILED(failedResult) && pullFailureLog.loggedClockIdQ != clockId) {
    pullFailureLog.loggedClockIdQ = clockId;
    DebugLog("Tamsel::MuxerImp::ClockThread_ProduceAudioFrame: Error: the editor's audio pull failed ({}); its "
             "frame periods are silent, and further failures of this playback are not logged",
             Avid::DebugDesc(failedResult));
  }
  RunClockThread_UseAudioFrame(audioFrame, clockTick);
  std::array<int32_t, 2> levels{0, 0};
  const AudioFrameBuffer& buffer = audioFrame.GetBuffer();
  audioCallbacks.ComputeMeterLevels(buffer.GetSamples().data(), buffer.GetChannelSampleCount(), kAudioChannelCount,
                                    levels.data());
  _sharedDataPtr->outputMeters[0].exchange(levels[0]);
  _sharedDataPtr->outputMeters[1].exchange(levels[1]);
}

AudioFrame MuxerImp::ClockThread_ProduceAudioFrame(int32_t sampleCount, HWSDK::IAudio_Callbacks* audioCallbacks,
                                                   ACFRESULT* outFailedResult) {
  AudioFrame audioFrame(ProvideAudioFrameBufferSp());
  AudioFrameBuffer& buffer = audioFrame.GetBuffer();
  buffer.Configure(sampleCount, kAudioChannelCount);
  float* destination = buffer.GetMutableSamples().data();
  int32_t remaining = sampleCount;
  for (;;) {
    int32_t delivered = 0;
    int64_t unused = 0;
    const ACFRESULT result = audioCallbacks->PullPlaybackSamples(destination, remaining, &delivered, 0, 0, &unused);
    if (ACFFAILED(result)) {
      // No audio for this period: all of it is silence, also what earlier pulls delivered. The
      // editor's "no audio" (ACF_E_UNEXPECTED) is normal; any other code is its failure, which must
      // not cost more than the period's sound.
      buffer.FillRestWithSilence(0);
      if (result != ACF_E_UNEXPECTED) *outFailedResult = result;
      return audioFrame;
    }
    if (delivered <= 0) {
      buffer.FillRestWithSilence(sampleCount - remaining);
      return audioFrame;
    }
    remaining -= delivered;
    if (remaining <= 0) {
      return audioFrame;
    }
    destination += static_cast<ptrdiff_t>(delivered) * kAudioChannelCount;
  }
}

void MuxerImp::RunClockThread_UseAudioFrame(AudioFrame audioFrame, int64_t clockTick) {
  AudioFrame monitorCopy;
  bool queued = false;
  bool mergeThreadWaitsForAudio = false;
  {
    std::lock_guard dataLock(_dataMutex);
    if (_audioMonitorEnabled) {
      monitorCopy = audioFrame;
    }
    if (_userStreaming) {
      _audioItemQueue.push_back(AudioItem{std::move(audioFrame), false, clockTick});
      queued = true;
      mergeThreadWaitsForAudio = _extraWaitingForAudioFrame;
    }
  }
  if (monitorCopy.IsPresent()) {
    _delegate->Muxer_EmitMonitorAudioFrame(monitorCopy);
    monitorCopy.RecycleBufferIfLastUser();
  }
  if (queued && mergeThreadWaitsForAudio) {
    std::lock_guard extraWaitLock(_extraWaitMutex);
    _audioFrameArrived = true;
    _clock->NotifyAll(_extraWaitCondition);
  }
  if (!queued) {
    audioFrame.RecycleBufferIfLastUser();
  }
}

}  // namespace Tamsel
