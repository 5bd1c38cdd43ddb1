/*
 * Records what the muxer reports to its delegate, and creates, feeds and tears down a muxer on
 * virtual time. The muxer's calls append to lists and counters under one mutex; the getters take
 * the same mutex and return copies, so a test can read them while the muxer's threads run. Three
 * of the calls then run a hook the test installed. The fixture hands the muxer pointers to its
 * delegate and clock, and has to remove the hooks and release virtual time before it destroys the
 * muxer.
 */
#include "06-Common/MuxerTestSupport.h"

#include <algorithm>
#include <utility>

#include "01-Base1/MiscFuncs2-Linux.h"
#include "02-Frame/AudioFrameBuffer.h"
#include "02-Frame/BufferedVideoFrame.h"

namespace Tamsel::Testing {

void RecordingMuxerDelegate::Muxer_SetGuiStreamerFpsInfo(const FpsInfo& fpsInfo) {
  std::function<void()> hook;
  {
    std::lock_guard lock(_mutex);
    _guiStreamerFpsInfos.push_back(fpsInfo);
    // Copied under the mutex and called after it is released: the mutex is not recursive, so a
    // hook that reads a getter or causes another report would otherwise deadlock. The copy also
    // keeps the callable alive if the test replaces the hook during the call.
    hook = _guiStreamerFpsHook;
  }
  if (hook) hook();
}

int64_t RecordingMuxerDelegate::Muxer_StartStreamer(double fps) {
  std::lock_guard lock(_mutex);
  _startStreamerFps.push_back(fps);
  // Returns the id before the increment: the first start gets 1, the next 2. A test passes this
  // number back to open the start-up gate.
  return nextStartupId++;
}

void RecordingMuxerDelegate::Muxer_StopStreamer() {
  std::lock_guard lock(_mutex);
  ++_stopStreamerCount;
}

void RecordingMuxerDelegate::Muxer_SetStreamerFps(double fps) {
  std::lock_guard lock(_mutex);
  _streamerFps.push_back(fps);
}

void RecordingMuxerDelegate::Muxer_NotifyAudioMonitorPlaybackWillStart() {
  std::lock_guard lock(_mutex);
  ++_playbackWillStartCount;
}

void RecordingMuxerDelegate::Muxer_NotifyAudioMonitorPlaybackDidStop() {
  std::lock_guard lock(_mutex);
  ++_playbackDidStopCount;
}

void RecordingMuxerDelegate::Muxer_EmitFrameToStream(const VideoFrame& videoFrame, const AudioFrame& audioFrame) {
  const AudioFrameBuffer& audio = audioFrame.GetBuffer();
  const std::vector<float>& samples = audio.GetSamples();
  // One sample that is not exactly zero makes the block audible; a block without samples counts as
  // silent. The scan runs before the mutex is taken, so readers don't wait for it.
  const bool silent = std::all_of(samples.begin(), samples.end(), [](float sample) { return sample == 0.0f; });
  std::function<void(int)> hook;
  int pairIndex = 0;
  {
    std::lock_guard lock(_mutex);
    // Size before the append, so the hook's index finds this pair in EmittedPairs().
    pairIndex = static_cast<int>(_emittedPairs.size());
    _emittedPairs.push_back({videoFrame.GetKind(), GetVideoFrameId(videoFrame), audio.GetDebugId(),
                             audio.GetChannelSampleCount(), silent, _clock->Elapsed()});
    _emittedSampleCount += audio.GetChannelSampleCount();
    hook = _emitHook;
  }
  if (hook) hook(pairIndex);
}

void RecordingMuxerDelegate::Muxer_EmitMonitorAudioFrame(const AudioFrame& audioFrame) {
  std::lock_guard lock(_mutex);
  _monitorAudioSampleCounts.push_back(audioFrame.GetBuffer().GetChannelSampleCount());
  // Copies the samples, so the record stays valid once the muxer lets go of the block. The three
  // lists grow together: one index means the same block in each.
  _monitorAudioSamples.push_back(audioFrame.GetBuffer().GetSamples());
  _monitorAudioIds.push_back(audioFrame.GetBuffer().GetDebugId());
}

void RecordingMuxerDelegate::Muxer_HandleClockTick() {
  std::function<void(int)> hook;
  int tickIndex = 0;
  {
    std::lock_guard lock(_mutex);
    tickIndex = static_cast<int>(_clockTickTimes.size());
    // Noted before the hook runs, so slow work in the hook does not shift this tick's time.
    _clockTickTimes.push_back(_clock->Elapsed());
    hook = _clockTickHook;
  }
  if (hook) hook(tickIndex);
}

// An empty function removes the hook. A call already under way keeps its own copy and may still
// run after this returns.
void RecordingMuxerDelegate::SetEmitHook(std::function<void(int)> hook) {
  std::lock_guard lock(_mutex);
  _emitHook = std::move(hook);
}

void RecordingMuxerDelegate::SetClockTickHook(std::function<void(int)> hook) {
  std::lock_guard lock(_mutex);
  _clockTickHook = std::move(hook);
}

void RecordingMuxerDelegate::SetGuiStreamerFpsHook(std::function<void()> hook) {
  std::lock_guard lock(_mutex);
  _guiStreamerFpsHook = std::move(hook);
}

std::vector<FpsInfo> RecordingMuxerDelegate::GuiStreamerFpsInfos() const {
  std::lock_guard lock(_mutex);
  return _guiStreamerFpsInfos;
}

std::vector<double> RecordingMuxerDelegate::StartStreamerFps() const {
  std::lock_guard lock(_mutex);
  return _startStreamerFps;
}

int RecordingMuxerDelegate::StopStreamerCount() const {
  std::lock_guard lock(_mutex);
  return _stopStreamerCount;
}

std::vector<double> RecordingMuxerDelegate::StreamerFps() const {
  std::lock_guard lock(_mutex);
  return _streamerFps;
}

int RecordingMuxerDelegate::PlaybackWillStartCount() const {
  std::lock_guard lock(_mutex);
  return _playbackWillStartCount;
}

int RecordingMuxerDelegate::PlaybackDidStopCount() const {
  std::lock_guard lock(_mutex);
  return _playbackDidStopCount;
}

std::vector<EmittedPair> RecordingMuxerDelegate::EmittedPairs() const {
  std::lock_guard lock(_mutex);
  return _emittedPairs;
}

std::vector<int> RecordingMuxerDelegate::MonitorAudioSampleCounts() const {
  std::lock_guard lock(_mutex);
  return _monitorAudioSampleCounts;
}

std::vector<std::vector<float>> RecordingMuxerDelegate::MonitorAudioSamples() const {
  std::lock_guard lock(_mutex);
  return _monitorAudioSamples;
}

std::vector<int64_t> RecordingMuxerDelegate::MonitorAudioIds() const {
  std::lock_guard lock(_mutex);
  return _monitorAudioIds;
}

std::vector<std::chrono::nanoseconds> RecordingMuxerDelegate::ClockTickTimes() const {
  std::lock_guard lock(_mutex);
  return _clockTickTimes;
}

int64_t RecordingMuxerDelegate::EmittedSampleCount() const {
  std::lock_guard lock(_mutex);
  return _emittedSampleCount;
}

// Hooks and nextStartupId stay as they are, while the indices passed to the hooks start again at
// 0.
void RecordingMuxerDelegate::ClearRecords() {
  std::lock_guard lock(_mutex);
  _guiStreamerFpsInfos.clear();
  _startStreamerFps.clear();
  _stopStreamerCount = 0;
  _streamerFps.clear();
  _playbackWillStartCount = 0;
  _playbackDidStopCount = 0;
  _emittedPairs.clear();
  _emittedSampleCount = 0;
  _monitorAudioSampleCounts.clear();
  _monitorAudioSamples.clear();
  _monitorAudioIds.clear();
  _clockTickTimes.clear();
}

VideoFrame MakeTestVideoFrame(VideoFrameKind kind) {
  return VideoFrame(kind, BufferedVideoFrame(ProvideVideoFrameBufferSp()));
}

// Ask for the id before moving the picture into the muxer.
int64_t GetVideoFrameId(const VideoFrame& videoFrame) {
  return videoFrame.GetBufferedVideoFrame().GetBuffer().GetDebugId();
}

MuxerTest::MuxerTest() {
  SetBundlePathForTesting(TAMSEL_BUNDLE_DIR);
  notification = FakeHost::MakeFake<FakeHost::FakeNotificationSink>();
  tofCallbackParams = FakeHost::MakeFake<FakeHost::FakeTofCallbackParams>();
  audioCallbacks = FakeHost::MakeFake<FakeHost::FakeAudioCallbacks>();
  muxer = CreateMuxerUp(&delegate, &clock);
  // EXPECT, because gtest's ASSERT macros cannot be used in a constructor or destructor.
  EXPECT_TRUE(clock.Settle());
}

MuxerTest::~MuxerTest() { DestroyMuxer(); }

void MuxerTest::GiveNotificationAndAudio() {
  // Audio first: the clock's first tick runs as soon as the notification is there.
  muxer->SetAudioCallbacksQ(audioCallbacks.get());
  muxer->SetNotificationCallbackQ(notification.get(), tofCallbackParams.get());
}

void MuxerTest::DestroyMuxer() {
  // A test may destroy the muxer itself; the fixture's destructor then finds nothing to do.
  if (!muxer) return;
  // Hooks may use the test's own members, which can be gone by now; no tick runs one once the
  // threads have settled with the hooks removed.
  delegate.SetClockTickHook(nullptr);
  delegate.SetEmitHook(nullptr);
  delegate.SetGuiStreamerFpsHook(nullptr);
  EXPECT_TRUE(clock.Settle());
  // The destructor does not wake a thread that sleeps until its next tick: let time run freely.
  clock.RunFreely();
  muxer.reset();
}

// Assumes 30 frames per second: 1.5 periods are 50 ms, after the extra wait ends at 40 ms and
// before the next tick at about 66.7 ms.
void MuxerTest::StartStreamingWithMergeThreadAsleep() {
  muxer->SetUserStreaming(true);
  // The first pass finds nothing and waits until 1.2 periods; the repeated one and the next pass
  // complete from the fallbacks or give up, and the thread then sleeps until 2 periods.
  RunFor(std::chrono::microseconds(1'500'000 / 30));
}

}  // namespace Tamsel::Testing
