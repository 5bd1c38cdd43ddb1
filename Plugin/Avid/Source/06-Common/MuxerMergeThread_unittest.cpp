// The merge thread on virtual time. The editor is played by the clock thread's tick: on each tick
// it may send a picture, as the editor does when it hears of a new time of frame. The clock ticks at
// whole periods from 0; streaming starts half a period later, so the two grids never coincide.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "06-Common/MuxerTestSupport.h"
#include "FakeHost/FakeVideoBuffer.h"
#include "Support/LogCapture.h"

namespace Tamsel::Testing {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::Optional;

constexpr auto kPeriod = std::chrono::nanoseconds(33'333'334);

class MergeScenario : public MuxerTest {
 public:
  // The editor's hook uses this class's members.
  ~MergeScenario() override { DestroyMuxer(); }

  // Which pictures the editor sends on clock tick k (counted from 0).
  void SetEditorPictures(std::function<std::vector<VideoFrameKind>(int tick)> kindsOfTick) {
    delegate.SetClockTickHook([this, kindsOfTick](int tick) {
      for (VideoFrameKind kind : kindsOfTick(tick)) {
        Send(kind, (kind == VideoFrameKind::Sendro ? "S" : "G") + std::to_string(tick));
      }
    });
  }
  void Send(VideoFrameKind kind, const std::string& label) {
    VideoFrame frame = MakeTestVideoFrame(kind);
    {
      std::lock_guard lock(_labelsMutex);
      _labels[GetVideoFrameId(frame)] = label;
    }
    muxer->HandleVideoFrame(std::move(frame));
  }
  std::string LabelOf(int64_t videoId) {
    std::lock_guard lock(_labelsMutex);
    const auto it = _labels.find(videoId);
    return it == _labels.end() ? "?" : it->second;
  }
  // The clock ticks from 0, playing or not; the user streams from half a period on.
  void StartClockAndStream(bool playing, bool openGate = true) {
    muxer->SetAudioMonitorEnabled(true);
    if (playing) muxer->StartClock();
    GiveNotificationAndAudio();
    RunFor(kPeriod / 2);
    muxer->SetUserStreaming(true);
    if (openGate) muxer->HandleStreamingStartupReadyToReceiveFrames(delegate.nextStartupId - 1);
  }
  // The clock plays from 0; the user streams from a twentieth of a period on, just after tick 0.
  void StartClockAndStreamJustAfterTheFirstTick() {
    muxer->SetAudioMonitorEnabled(true);
    muxer->StartClock();
    GiveNotificationAndAudio();
    RunUntilPeriods(0.05);
    muxer->SetUserStreaming(true);
    muxer->HandleStreamingStartupReadyToReceiveFrames(delegate.nextStartupId - 1);
  }
  void RunUntilPeriods(double periods) {
    ASSERT_TRUE(clock.RunUntil(clock.Start() + std::chrono::nanoseconds(std::llround(periods * kPeriod.count()))));
  }
  // "<time in tenths of a period>:<picture>+<audio>", audio "A<tick>" for the editor's block of
  // that tick or "-" for silence.
  std::string Trace() {
    const std::vector<int64_t> monitorIds = delegate.MonitorAudioIds();
    const std::vector<std::chrono::nanoseconds> tickTimes = delegate.ClockTickTimes();
    std::string trace;
    for (const EmittedPair& pair : delegate.EmittedPairs()) {
      std::string audio = "-";
      if (!pair.audioSilent) {
        const auto it = std::find(monitorIds.begin(), monitorIds.end(), pair.audioDebugId);
        audio = it == monitorIds.end() ? "?" : "A" + std::to_string(BlockTick(it - monitorIds.begin()));
      }
      if (!trace.empty()) trace += " ";
      trace += std::to_string(std::llround(10.0 * pair.time.count() / kPeriod.count())) + ":" +
               LabelOf(pair.videoDebugId) + "+" + audio;
    }
    return trace;
  }
  // Blocks are pulled on every tick while playing, from tick `firstPlayingTick` on.
  int64_t BlockTick(int64_t blockIndex) const { return blockIndex + firstPlayingTick; }

  int firstPlayingTick = 0;

 private:
  std::mutex _labelsMutex;
  std::map<int64_t, std::string> _labels;
};

struct MergeCase {
  const char* name;
  std::function<void(MergeScenario&)> run;
  std::string expectedTrace;
  std::function<void(MergeScenario&)> check;
};

class MergeScenarioTest : public MergeScenario, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeScenarioTest, EmitsWhatTheScenarioCallsFor) {
  const MergeCase& c = GetParam();
  c.run(*this);
  EXPECT_EQ(Trace(), c.expectedTrace);
  if (c.check) c.check(*this);
}

std::vector<VideoFrameKind> Sendro() { return {VideoFrameKind::Sendro}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeScenarioTest,
    ::testing::Values(
        // One picture and one block per tick: one pair per tick, each picture the new fallback.
        MergeCase{"SteadyStream",
                  [](MergeScenario& s) {
                    s.SetEditorPictures([](int) { return Sendro(); });
                    s.StartClockAndStream(true);
                    s.RunUntilPeriods(4.6);
                  },
                  "10:S1+A1 20:S2+A2 30:S3+A3 40:S4+A4",
                  [](MergeScenario& s) {
                    EXPECT_EQ(s.LabelOf(*s.Snapshot().sendroFallbackId), "S4");
                    for (const EmittedPair& pair : s.delegate.EmittedPairs()) EXPECT_EQ(pair.audioSampleCount, 1600);
                  }},
        // The editor stops sending pictures while its clock plays: the first tick without one waits
        // until its slot ends, then the last picture is repeated, without waiting for a picture but
        // with each tick's audio as it comes: audio that comes on time is never replaced by silence.
        MergeCase{"PicturesStopWhileTheClockPlays",
                  [](MergeScenario& s) {
                    s.SetEditorPictures([](int tick) { return tick <= 2 ? Sendro() : std::vector<VideoFrameKind>{}; });
                    s.StartClockAndStream(true);
                    s.RunUntilPeriods(5.6);
                  },
                  "10:S1+A1 20:S2+A2 35:S2+A3 40:S2+A4 50:S2+A5", nullptr},
        // The editor's clock is stopped: no audio is waited for; after one extra wait at the start
        // (until that slot ends) the fallback goes out with silence of the rate's sample count.
        MergeCase{"StoppedClockEmitsTheFallbackWithSilence",
                  [](MergeScenario& s) {
                    s.Send(VideoFrameKind::Sendro, "S0");
                    s.StartClockAndStream(false);
                    s.RunUntilPeriods(3.6);
                  },
                  "15:S0+- 15:S0+- 25:S0+- 35:S0+-",
                  [](MergeScenario& s) {
                    for (const EmittedPair& pair : s.delegate.EmittedPairs()) EXPECT_EQ(pair.audioSampleCount, 1600);
                  }},
        // The editor plays without giving its audio callbacks: no block ever comes, so none is
        // waited for; after the one wait of the run for a picture, silence goes out at each tick.
        MergeCase{"PlayingWithoutAudioCallbacks",
                  [](MergeScenario& s) {
                    s.Send(VideoFrameKind::Sendro, "S0");
                    s.muxer->StartClock();
                    s.muxer->SetNotificationCallbackQ(s.notification.get(), s.tofCallbackParams.get());
                    s.RunUntilPeriods(0.5);
                    s.muxer->SetUserStreaming(true);
                    s.muxer->HandleStreamingStartupReadyToReceiveFrames(s.delegate.nextStartupId - 1);
                    s.RunUntilPeriods(3.6);
                  },
                  "15:S0+- 15:S0+- 25:S0+- 35:S0+-", nullptr},
        // Queued while screen capture was streamed; then host pictures are streamed again.
        MergeCase{"QueueOfMixedKinds",
                  [](MergeScenario& s) {
                    s.muxer->SetEffectiveStreamingMode(EffectiveStreamingMode::Gui);
                    s.StartClockAndStream(false);
                    s.RunUntilPeriods(2.0);
                    s.delegate.ClearRecords();
                    s.Send(VideoFrameKind::Gui, "G1");
                    s.Send(VideoFrameKind::Gui, "G2");
                    s.Send(VideoFrameKind::Sendro, "S1");
                    s.muxer->SetEffectiveStreamingMode(EffectiveStreamingMode::Sendro);
                    s.RunUntilPeriods(2.6);
                  },
                  "25:S1+-",
                  [](MergeScenario& s) {
                    const MuxerSnapshot snapshot = s.Snapshot();
                    EXPECT_THAT(snapshot.videoFrameQueue, IsEmpty());
                    EXPECT_EQ(s.LabelOf(*snapshot.guiFallbackId), "G2");
                    EXPECT_EQ(s.LabelOf(*snapshot.sendroFallbackId), "S1");
                  }},
        // While the streamer starts up nothing is emitted, but pictures and audio are consumed and
        // the fallback follows; the first pair after the gate opens is the newest.
        MergeCase{"ClosedStartupGate",
                  [](MergeScenario& s) {
                    s.SetEditorPictures([](int) { return Sendro(); });
                    s.StartClockAndStream(true, /*openGate=*/false);
                    s.RunUntilPeriods(3.6);
                    EXPECT_EQ(s.LabelOf(*s.Snapshot().sendroFallbackId), "S3");
                    EXPECT_THAT(s.Snapshot().videoFrameQueue, IsEmpty());
                    EXPECT_THAT(s.Snapshot().audioQueueIds, IsEmpty());
                    s.muxer->HandleStreamingStartupReadyToReceiveFrames(1);
                    s.RunUntilPeriods(4.6);
                  },
                  "40:S4+A4", nullptr},
        // A rate change while streaming (to 25 fps at 2.6 periods): both grids restart at the tick
        // that sees it, and the streamer hears of it once, after the pass that saw it.
        MergeCase{"OneRateChange",
                  [](MergeScenario& s) {
                    s.SetEditorPictures([](int) { return Sendro(); });
                    s.StartClockAndStream(true);
                    s.RunUntilPeriods(2.6);
                    s.muxer->SetSendroFpsInfo(MakeFpsInfo(1, 25));
                    s.RunUntilPeriods(6.0);
                  },
                  "10:S1+A1 20:S2+A2 30:S3+A3 42:S4+A4 54:S5+A5",
                  [](MergeScenario& s) { EXPECT_THAT(s.delegate.StreamerFps(), ::testing::ElementsAre(25.0)); }},
        // No picture of either kind exists: nothing is emitted, and only the newest block waits, so
        // the first pictures go out with recent audio.
        MergeCase{"RequeueWithNoPicture",
                  [](MergeScenario& s) {
                    s.SetEditorPictures([](int tick) { return tick >= 6 ? Sendro() : std::vector<VideoFrameKind>{}; });
                    s.StartClockAndStream(true);
                    s.RunUntilPeriods(5.6);
                    EXPECT_EQ(s.Snapshot().audioQueueIds.size(), 1u);
                    s.RunUntilPeriods(7.6);
                  },
                  "65:S6+A5 75:S7+A6", nullptr},
        // The editor's video is unavailable: the substitute picture always, host pictures dropped,
        // only the newest screen-capture picture kept as its fallback.
        MergeCase{"VideoUnavailable",
                  [](MergeScenario& s) {
                    s.SetEditorPictures([](int) {
                      return std::vector<VideoFrameKind>{VideoFrameKind::Sendro, VideoFrameKind::Gui};
                    });
                    s.muxer->SetSendroVideoUnavailable(true);
                    s.StartClockAndStream(true);
                    s.RunUntilPeriods(3.6);
                  },
                  "10:?+A1 20:?+A2 30:?+A3",
                  [](MergeScenario& s) {
                    const MuxerSnapshot snapshot = s.Snapshot();
                    EXPECT_THAT(snapshot.videoFrameQueue, IsEmpty());
                    EXPECT_EQ(snapshot.sendroFallbackId, std::nullopt);
                    EXPECT_EQ(s.LabelOf(*snapshot.guiFallbackId), "G3");
                    const int64_t substituteId = GetVideoFrameId(Make_SendroVideoUnavailable_VideoFrame());
                    for (const EmittedPair& pair : s.delegate.EmittedPairs()) EXPECT_EQ(pair.videoDebugId, substituteId);
                  }}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

// Another thread's step, awaited in real time (a second at most: the judgement that follows shows
// what went wrong).
void WaitInRealTime(const std::function<bool()>& isDone, std::chrono::milliseconds limit = 1s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!isDone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

// Host picture 3 comes a tick late, together with picture 4. Its slot goes out with the fallback
// and tick 3's audio; from then on every picture goes out with its own tick's audio, no audio is
// replaced by silence and no picture stays queued. Whether the late pictures come before or after
// the merge thread took tick 4's audio (the parameter), the pairs are in place again from tick 5.
class LateHostPictureTest : public MergeScenario, public ::testing::WithParamInterface<bool> {};

TEST_P(LateHostPictureTest, LeavesLaterPairsInPlace) {
  const bool afterTick4AudioMerged = GetParam();
  delegate.SetClockTickHook([this, afterTick4AudioMerged](int tick) {
    if (tick == 3) return;
    if (tick == 4) {
      if (afterTick4AudioMerged) WaitInRealTime([this] { return Snapshot().audioQueueIds.empty(); });
      Send(VideoFrameKind::Sendro, "S3");
    }
    Send(VideoFrameKind::Sendro, "S" + std::to_string(tick));
  });
  StartClockAndStream(true);
  RunUntilPeriods(7.6);

  if (afterTick4AudioMerged) {
    EXPECT_EQ(Trace(), "10:S1+A1 20:S2+A2 35:S2+A3 40:S2+A4 50:S5+A5 60:S6+A6 70:S7+A7");
  } else {
    EXPECT_THAT(Trace(), ::testing::StartsWith("10:S1+A1 20:S2+A2 35:S2+A3 40:"));
    EXPECT_THAT(Trace(), ::testing::EndsWith("+A4 50:S5+A5 60:S6+A6 70:S7+A7"));
  }
  EXPECT_THAT(Snapshot().videoFrameQueue, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LateHostPictureTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AfterTheAudioWasMerged" : "AsSoonAsTheyCome";
                         });

// Streaming started just before a clock tick, so each slot ends right after its tick's audio came;
// the editor answers each tick with its picture a third of a period later. Every picture still
// goes out with its own tick's audio.
TEST_F(MergeScenario, PictureSoonAfterItsAudioKeepsItsSlotWhereverTheSlotEnds) {
  delegate.SetClockTickHook([this](int tick) {
    if (tick > 0) {
      const size_t pairsBefore = delegate.EmittedPairs().size();
      clock.AdvanceBy(kPeriod / 3);
      // A merge thread that gives up on the picture meanwhile has done so before it comes.
      WaitInRealTime([&] { return delegate.EmittedPairs().size() > pairsBefore; }, 50ms);
    }
    Send(VideoFrameKind::Sendro, "S" + std::to_string(tick));
  });
  StartClockAndStreamJustAfterTheFirstTick();
  RunUntilPeriods(4.6);
  EXPECT_EQ(Trace(), "13:S1+A1 23:S2+A2 33:S3+A3 43:S4+A4");
}

// Streaming started just before a clock tick, as above, and tick 3 comes a third of a period
// late: its audio is still waited for, and goes out with its picture, not as silence.
TEST_F(MergeScenario, SlightlyLateTickKeepsItsAudioWhereverTheSlotEnds) {
  delegate.SetClockTickHook([this](int tick) {
    Send(VideoFrameKind::Sendro, "S" + std::to_string(tick));
    if (tick == 2) {
      WaitInRealTime([this] { return delegate.EmittedPairs().size() == 2; });
      clock.AdvanceBy(kPeriod + kPeriod / 3);
      // A merge thread that gives up on tick 3's audio meanwhile has done so before it comes.
      WaitInRealTime([this] { return delegate.EmittedPairs().size() > 2; }, 50ms);
    }
  });
  StartClockAndStreamJustAfterTheFirstTick();
  RunUntilPeriods(4.6);
  EXPECT_EQ(Trace(), "10:S1+A1 20:S2+A2 33:S3+A3 40:S4+A4");
}

// The clock thread is held up for three periods at tick 3. The merge thread's slots meanwhile go
// out with the last picture and silence; the blocks and pictures of those ticks come too late for
// any slot and are dropped, so from tick 6 on every pair is in place and the queues are back to
// their normal depth, not two frames deeper for the rest of the playback.
TEST_F(MergeScenario, QueuesDrainAfterTheClockThreadStalls) {
  delegate.SetClockTickHook([this](int tick) {
    Send(VideoFrameKind::Sendro, "S" + std::to_string(tick));
    if (tick == 3) {
      WaitInRealTime([this] { return delegate.EmittedPairs().size() == 3; });
      clock.AdvanceBy(3 * kPeriod);
      // The merge thread's slots of the stall go out before the clock catches up.
      WaitInRealTime([this] { return delegate.EmittedPairs().size() >= 5; });
    }
  });
  StartClockAndStream(true);
  RunUntilPeriods(8.6);

  EXPECT_EQ(Trace(), "10:S1+A1 20:S2+A2 30:S3+A3 60:S3+- 60:S3+- 60:S6+A6 70:S7+A7 80:S8+A8");
  const MuxerSnapshot snapshot = Snapshot();
  EXPECT_THAT(snapshot.videoFrameQueue, IsEmpty());
  EXPECT_THAT(snapshot.audioQueueIds, IsEmpty());
}

// Whatever a pass throws stays on the merge thread: the stream goes on at its pace.
TEST_F(MergeScenario, StreamKeepsItsPaceWhenAPassThrows) {
  LogCapture log;
  delegate.SetEmitHook([](int pairIndex) {
    if (pairIndex == 1) throw std::runtime_error("broken push");
  });
  SetEditorPictures([](int) { return Sendro(); });
  StartClockAndStream(true);
  RunUntilPeriods(4.6);
  EXPECT_EQ(Trace(), "10:S1+A1 20:S2+A2 30:S3+A3 40:S4+A4");
  EXPECT_TRUE(log.Contains("Tamsel::MuxerImp::RunMergeThread: Error: broken push"));
}

// A host picture queued unconverted whose buffer was already taken by another copy comes out of the
// conversion empty: the pass treats it as missing and streams the fallback instead of failing.
TEST_F(MergeScenario, UnreadableHostPictureCountsAsMissing) {
  auto hostBuffer = FakeHost::MakeFake<FakeHost::FakeVideoBuffer>(FakeHost::FakePixelFormat::Bgra, 8, 8);
  VideoFrame stale{SendroOriginalVideoFrame(SupportedVideoFormat::BGRA, hostBuffer.get(), {8, 8})};
  VideoFrame copy(stale);
  ASSERT_TRUE(copy.Unchecked_InPlaceConvertIfNeeded());
  ASSERT_TRUE(stale.IsPresent());

  Send(VideoFrameKind::Sendro, "S0");
  StartClockAndStream(false);
  RunUntilPeriods(2.0);
  delegate.ClearRecords();
  muxer->HandleVideoFrame(std::move(stale));
  RunUntilPeriods(3.6);
  EXPECT_EQ(Trace(), "25:S0+- 35:S0+-");
  EXPECT_THAT(Snapshot().videoFrameQueue, IsEmpty());
}

}  // namespace
}  // namespace Tamsel::Testing
