// The clock thread on virtual time: its grid, what each tick does with and without the editor's
// objects, the playback counters and the audio pull.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <stdexcept>
#include <string>

#include "06-Common/MuxerTestSupport.h"
#include "HWcommon/HWcommon_TimerTesting.h"
#include "Support/LogCapture.h"

namespace Tamsel::Testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using FakeHost::FakeAudioCallbacks;

// Tick k of a grid at `fps` frames per second that started at `start`, rounded up like the muxer.
std::chrono::nanoseconds GridTime(std::chrono::nanoseconds start, int64_t k, int64_t fps) {
  return start + std::chrono::nanoseconds((k * 1'000'000'000 + fps - 1) / fps);
}

TEST_F(MuxerTest, ClockTicksOnAFixedGridAndRunsLateTicksBackToBack) {
  // The tick that starts at G = 2 periods takes 110 ms.
  delegate.SetClockTickHook([this](int tickIndex) {
    if (tickIndex == 2) clock.AdvanceBy(110ms);
  });
  GiveNotificationAndAudio();
  RunFor(GridTime(0ns, 7, 30) + 1ms);

  const auto g = GridTime(0ns, 2, 30);
  EXPECT_THAT(delegate.ClockTickTimes(),
              ElementsAre(0ns, GridTime(0ns, 1, 30), g, g + 110ms, g + 110ms, g + 110ms, GridTime(0ns, 6, 30),
                          GridTime(0ns, 7, 30)));
}

TEST_F(MuxerTest, RateChangeRestartsTheGridAtTheTickThatSeesIt) {
  GiveNotificationAndAudio();
  RunFor(GridTime(0ns, 2, 30) + 10ms);
  muxer->SetSendroFpsInfo(MakeFpsInfo(1, 25));
  RunFor(120ms);

  const auto restart = GridTime(0ns, 3, 30);
  EXPECT_THAT(delegate.ClockTickTimes(),
              ElementsAre(0ns, GridTime(0ns, 1, 30), GridTime(0ns, 2, 30), restart, restart + 40ms, restart + 80ms));
}

// What a tick does, by which of the editor's objects are there and whether its clock runs.
struct TickCase {
  const char* name;
  bool notification;
  bool audioCallbacks;
  bool playing;
  int expectedTicks;  // in 100 ms at 30 fps
  bool expectPulls;
};

class MuxerClockTickTest : public MuxerTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(MuxerClockTickTest, TicksCountNotifyAndPullOnlyWhatTheEditorAllows) {
  const TickCase& c = GetParam();
  muxer->SetAudioMonitorEnabled(true);
  delegate.sharedData.outputMeters[0] = -7;
  // Before the notification: its first tick runs at once.
  if (c.playing) muxer->StartClock();
  if (c.audioCallbacks) muxer->SetAudioCallbacksQ(audioCallbacks.get());
  if (c.notification) muxer->SetNotificationCallbackQ(notification.get(), tofCallbackParams.get());
  RunFor(GridTime(0ns, 2, 30) + 1ms);

  EXPECT_EQ(static_cast<int>(delegate.ClockTickTimes().size()), c.expectedTicks);
  EXPECT_EQ(delegate.sharedData.tofCount, c.expectedTicks);
  EXPECT_EQ(notification->CountOf(HWSDK::kNotificationCode_TimeOfFrame), c.expectedTicks);
  if (c.expectedTicks > 0) {
    const auto last = notification->Notifications().back();
    EXPECT_EQ(last.reserved, 0);
    EXPECT_TRUE(last.hasParams);
    EXPECT_EQ(last.tofCount, c.expectedTicks);
  }
  if (c.expectPulls) {
    EXPECT_THAT(delegate.MonitorAudioSampleCounts(), ElementsAre(1600, 1600, 1600));
    EXPECT_NE(delegate.sharedData.outputMeters[0], -7);
  } else {
    EXPECT_THAT(audioCallbacks->Pulls(), IsEmpty());
    EXPECT_THAT(delegate.MonitorAudioSampleCounts(), IsEmpty());
    EXPECT_EQ(delegate.sharedData.outputMeters[0], -7);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MuxerClockTickTest,
    ::testing::Values(TickCase{"NoNotificationCallback", false, true, true, 0, false},
                      TickCase{"NotificationWithTheClockStopped", true, true, false, 3, false},
                      TickCase{"PlayingWithoutAudioCallbacks", true, false, true, 3, false},
                      TickCase{"PlayingWithEverything", true, true, true, 3, true}),
    [](const ::testing::TestParamInfo<TickCase>& info) { return info.param.name; });

TEST_F(MuxerTest, UnderrunCountRisesByAtMostOnePerTickAndNeverFalls) {
  HWcommon::Testing::ScopedManualClock hostTime(5'000'000);
  HostHandlerSharedData& shared = delegate.sharedData;
  shared.playbackModeQ = VideoPlaybackMode::Streaming;
  shared.tofAtStart = 100;
  shared.receivedFrames = 10;
  shared.tofCount = 112;

  GiveNotificationAndAudio();  // the first tick runs at once
  ASSERT_TRUE(clock.Settle());
  EXPECT_EQ(shared.underrunCount, 1);  // expected 2, but one more at most
  EXPECT_EQ(tofCallbackParams->LastValues(), (FakeHost::FakeTofCallbackParams::Values{5'000'000, 113, false, true}));

  RunFor(GridTime(0ns, 1, 30));
  EXPECT_EQ(shared.underrunCount, 2);  // expected 3

  // The editor catches up: the count stays, and the tick is on time again.
  {
    std::lock_guard lock(shared.mutex);
    shared.receivedFrames = 14;
  }
  RunFor(GridTime(0ns, 1, 30));
  EXPECT_EQ(shared.underrunCount, 2);
  EXPECT_TRUE(tofCallbackParams->LastValues().isOnTime);

  // Single-frame playback leaves the count alone; without a playback mode the editor's video is not
  // playing at all.
  {
    std::lock_guard lock(shared.mutex);
    shared.receivedFrames = 0;
    shared.playbackModeQ = VideoPlaybackMode::SingleFrame;
  }
  RunFor(GridTime(0ns, 1, 30));
  EXPECT_EQ(shared.underrunCount, 2);
  EXPECT_TRUE(tofCallbackParams->LastValues().isOnTime);
  EXPECT_TRUE(tofCallbackParams->LastValues().isPlaying);
  {
    std::lock_guard lock(shared.mutex);
    shared.playbackModeQ.reset();
  }
  RunFor(GridTime(0ns, 1, 30));
  EXPECT_EQ(shared.underrunCount, 2);
  EXPECT_FALSE(tofCallbackParams->LastValues().isOnTime);
  EXPECT_FALSE(tofCallbackParams->LastValues().isPlaying);
}

// A pull that delivers part of a period and then stops.
struct PullCase {
  const char* name;
  FakeAudioCallbacks::Mode secondPull;
  int expectedSilenceFrom;  // per-channel index from which the block is silent
};

class MuxerClockPullTest : public MuxerTest, public ::testing::WithParamInterface<PullCase> {};

TEST_P(MuxerClockPullTest, WhatTheEditorDoesNotDeliverIsSilence) {
  const PullCase& c = GetParam();
  audioCallbacks->ScriptPulls({{FakeAudioCallbacks::Mode::Short, 1000}, {c.secondPull}});
  muxer->SetAudioMonitorEnabled(true);
  muxer->StartClock();
  GiveNotificationAndAudio();
  ASSERT_TRUE(clock.Settle());

  const auto pulls = audioCallbacks->Pulls();
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0].requested, 1600);
  EXPECT_EQ(pulls[1].requested, 600);
  ASSERT_EQ(delegate.MonitorAudioSamples().size(), 1u);
  const std::vector<float> samples = delegate.MonitorAudioSamples()[0];
  ASSERT_EQ(samples.size(), 3200u);
  for (int i = 0; i < 1600; ++i) {
    for (int channel = 0; channel < 2; ++channel) {
      const float expected = i < c.expectedSilenceFrom ? audioCallbacks->ToneSample(i, channel) : 0.0f;
      ASSERT_EQ(samples[2 * i + channel], expected) << "sample " << i << " channel " << channel;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MuxerClockPullTest,
                         ::testing::Values(PullCase{"ShortThenNothing", FakeAudioCallbacks::Mode::Nothing, 1000},
                                           PullCase{"ShortThenNoAudio", FakeAudioCallbacks::Mode::Unexpected, 0}),
                         [](const ::testing::TestParamInfo<PullCase>& info) { return info.param.name; });

// The editor's pull failing with a code of its own (not its "no audio") must not end the editor's
// process: each such period is silence, the clock keeps ticking and pulling, and the failure is
// logged once per playback.
TEST_F(MuxerTest, FailedPullIsSilenceLoggedOncePerPlayback) {
  LogCapture log;
  const auto failureLines = [&log] {
    int count = 0;
    for (const std::string& message : log.Messages()) count += message.find("audio pull failed") != std::string::npos;
    return count;
  };
  audioCallbacks->SetBehaviour({.mode = FakeAudioCallbacks::Mode::Fail, .failResult = ACF_E_FAIL});
  muxer->SetAudioMonitorEnabled(true);
  muxer->StartClock();
  GiveNotificationAndAudio();
  RunFor(GridTime(0ns, 2, 30) + 1ms);

  EXPECT_EQ(delegate.sharedData.tofCount, 3);
  EXPECT_EQ(audioCallbacks->Pulls().size(), 3u);
  ASSERT_EQ(delegate.MonitorAudioSamples().size(), 3u);
  for (const std::vector<float>& samples : delegate.MonitorAudioSamples()) {
    ASSERT_EQ(samples.size(), 3200u);
    EXPECT_THAT(samples, Each(0.0f));
  }
  EXPECT_EQ(failureLines(), 1);
  EXPECT_TRUE(log.Contains("ACF_E_FAIL"));

  muxer->StopClock();
  muxer->StartClock();
  RunFor(GridTime(0ns, 2, 30));
  EXPECT_EQ(delegate.MonitorAudioSamples().size(), 5u);
  EXPECT_EQ(failureLines(), 2);
}

// Whatever a tick's work throws stays on the clock thread: the editor's clock keeps its grid.
TEST_F(MuxerTest, ClockKeepsTickingWhenATickThrows) {
  LogCapture log;
  delegate.SetClockTickHook([](int tickIndex) {
    if (tickIndex == 1) throw std::runtime_error("broken tick");
  });
  GiveNotificationAndAudio();
  RunFor(GridTime(0ns, 3, 30) + 1ms);

  EXPECT_THAT(delegate.ClockTickTimes(),
              ElementsAre(0ns, GridTime(0ns, 1, 30), GridTime(0ns, 2, 30), GridTime(0ns, 3, 30)));
  EXPECT_TRUE(log.Contains("Tamsel::MuxerImp::RunClockThread: Error: broken tick"));
}

TEST_F(MuxerTest, WhileNobodyStreamsTheAudioGoesOnlyToTheMonitor) {
  muxer->SetAudioMonitorEnabled(true);
  muxer->StartClock();
  GiveNotificationAndAudio();
  RunFor(GridTime(0ns, 2, 30) + 1ms);
  EXPECT_EQ(delegate.MonitorAudioSampleCounts().size(), 3u);
  EXPECT_THAT(Snapshot().audioQueueIds, IsEmpty());

  muxer->SetAudioMonitorEnabled(false);
  RunFor(GridTime(0ns, 1, 30));
  EXPECT_EQ(delegate.MonitorAudioSampleCounts().size(), 3u);
  EXPECT_EQ(audioCallbacks->Pulls().size(), 4u);
}

}  // namespace
}  // namespace Tamsel::Testing
