// What the muxer's tests share: a delegate that records every call, pictures and host objects to
// feed it, and a fixture that runs the muxer on virtual time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "02-Frame/VideoFrame.h"
#include "06-Common/Muxer.h"
#include "06-Common/MuxerImp.h"
#include "06-Common/VirtualMuxerClock.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "FakeHost/FakeAudioCallbacks.h"
#include "FakeHost/FakeNotificationSink.h"
#include "FakeHost/FakeTofCallbackParams.h"

namespace Tamsel::Testing {

// One pair handed to the stream.
struct EmittedPair {
  VideoFrameKind videoKind;
  int64_t videoDebugId;
  int64_t audioDebugId;
  int audioSampleCount;
  bool audioSilent;
  std::chrono::nanoseconds time;  // virtual time since the clock's start
};

class RecordingMuxerDelegate final : public MuxerDelegate {
 public:
  explicit RecordingMuxerDelegate(VirtualMuxerClock* clock) : _clock(clock) {}

  HostHandlerSharedData* Muxer_GetSharedDataPtr() override { return &sharedData; }
  void Muxer_SetGuiStreamerFpsInfo(const FpsInfo& fpsInfo) override;
  int64_t Muxer_StartStreamer(double fps) override;
  void Muxer_StopStreamer() override;
  void Muxer_SetStreamerFps(double fps) override;
  void Muxer_NotifyAudioMonitorPlaybackWillStart() override;
  void Muxer_NotifyAudioMonitorPlaybackDidStop() override;
  void Muxer_EmitFrameToStream(const VideoFrame& videoFrame, const AudioFrame& audioFrame) override;
  void Muxer_EmitMonitorAudioFrame(const AudioFrame& audioFrame) override;
  void Muxer_HandleClockTick() override;

  // Runs on the clock thread inside Muxer_HandleClockTick (slow work, for instance).
  void SetClockTickHook(std::function<void(int tickIndex)> hook);
  // Runs on the merge thread inside Muxer_EmitFrameToStream, after the pair was recorded.
  void SetEmitHook(std::function<void(int pairIndex)> hook);
  // Runs inside Muxer_SetGuiStreamerFpsInfo.
  void SetGuiStreamerFpsHook(std::function<void()> hook);

  std::vector<FpsInfo> GuiStreamerFpsInfos() const;
  std::vector<double> StartStreamerFps() const;
  int StopStreamerCount() const;
  std::vector<double> StreamerFps() const;
  int PlaybackWillStartCount() const;
  int PlaybackDidStopCount() const;
  std::vector<EmittedPair> EmittedPairs() const;
  std::vector<int> MonitorAudioSampleCounts() const;
  // The samples of every block handed to the audio monitor.
  std::vector<std::vector<float>> MonitorAudioSamples() const;
  // The debug ids of the blocks handed to the audio monitor, one per tick that pulled audio.
  std::vector<int64_t> MonitorAudioIds() const;
  // Virtual time of every clock tick since the clock's start.
  std::vector<std::chrono::nanoseconds> ClockTickTimes() const;
  int64_t EmittedSampleCount() const;
  void ClearRecords();

  HostHandlerSharedData sharedData;
  int64_t nextStartupId = 1;

 private:
  VirtualMuxerClock* const _clock;
  mutable std::mutex _mutex;
  std::function<void(int)> _clockTickHook;
  std::function<void(int)> _emitHook;
  std::function<void()> _guiStreamerFpsHook;
  std::vector<FpsInfo> _guiStreamerFpsInfos;
  std::vector<double> _startStreamerFps;
  int _stopStreamerCount = 0;
  std::vector<double> _streamerFps;
  int _playbackWillStartCount = 0;
  int _playbackDidStopCount = 0;
  std::vector<EmittedPair> _emittedPairs;
  int64_t _emittedSampleCount = 0;
  std::vector<int> _monitorAudioSampleCounts;
  std::vector<std::vector<float>> _monitorAudioSamples;
  std::vector<int64_t> _monitorAudioIds;
  std::vector<std::chrono::nanoseconds> _clockTickTimes;
};

// A picture on a fresh pooled buffer; its buffer's debug id names it.
VideoFrame MakeTestVideoFrame(VideoFrameKind kind);
int64_t GetVideoFrameId(const VideoFrame& videoFrame);

// Its members are open to the table-driven tests' scenario functions.
class MuxerTest : public ::testing::Test {
 public:
  MuxerTest();
  ~MuxerTest() override;

  // Sets the host objects, as the editor does when it configures playback.
  void GiveNotificationAndAudio();
  // Destroys the muxer, moving virtual time until both threads noticed.
  void DestroyMuxer();
  void RunFor(std::chrono::nanoseconds duration) { ASSERT_TRUE(clock.RunFor(duration)); }
  MuxerSnapshot Snapshot() { return dynamic_cast<MuxerImp&>(*muxer).GetSnapshotForTesting(); }
  // Streams with the merge thread asleep between two ticks (not in its extra wait), so pictures
  // that arrive now stay queued until its next pass.
  void StartStreamingWithMergeThreadAsleep();

  VirtualMuxerClock clock;
  RecordingMuxerDelegate delegate{&clock};
  ACFPtr<FakeHost::FakeNotificationSink> notification;
  ACFPtr<FakeHost::FakeTofCallbackParams> tofCallbackParams;
  ACFPtr<FakeHost::FakeAudioCallbacks> audioCallbacks;
  std::unique_ptr<Muxer> muxer;
};

}  // namespace Tamsel::Testing
