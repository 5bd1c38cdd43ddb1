// An hour of playback at 29.97 frames per second on virtual time: the editor is asked for, and the
// stream receives, exactly 48000 samples per second of playback.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "06-Common/MuxerTestSupport.h"

namespace Tamsel::Testing {
namespace {

TEST_F(MuxerTest, AudioOfAnHourAt2997IsSampleExactInThePullAndInTheStream) {
  constexpr int64_t kTicks = 108'000;
  const FpsInfo fpsInfo = MakeFpsInfo(1001, 30000);
  const auto period = std::chrono::nanoseconds(1001LL * 1'000'000'000 / 30000);

  // The editor sends a picture on every tick, as it does when it hears of a new time of frame.
  delegate.SetClockTickHook([this](int) { muxer->HandleVideoFrame(MakeTestVideoFrame(VideoFrameKind::Sendro)); });
  muxer->SetSendroFpsInfo(fpsInfo);
  GiveNotificationAndAudio();
  // Playing and streaming from half a period after tick 0: ticks 1 to kTicks pull, and the merge
  // thread's grid lies half a period off the clock's.
  RunFor(period / 2);
  muxer->StartClock();
  muxer->SetUserStreaming(true);
  muxer->HandleStreamingStartupReadyToReceiveFrames(1);
  // Until half a period after tick kTicks, the last one that pulls.
  ASSERT_TRUE(clock.RunUntil(clock.Start() + kTicks * period + period / 2));

  EXPECT_EQ(audioCallbacks->DeliveredSamples(), 172'972'800);
  const std::vector<EmittedPair> pairs = delegate.EmittedPairs();
  ASSERT_EQ(static_cast<int64_t>(pairs.size()), kTicks);
  int64_t total = 0;
  for (int64_t i = 0; i < kTicks; ++i) {
    ASSERT_FALSE(pairs[i].audioSilent) << "pair " << i;
    total += pairs[i].audioSampleCount;
    // Never more than one sample away from the exact 1601.6 per frame.
    const double exact = static_cast<double>(i + 1) * 48000.0 * 1001.0 / 30000.0;
    ASSERT_LE(std::abs(static_cast<double>(total) - exact), 1.0) << "after pair " << i;
  }
  EXPECT_EQ(total, 172'972'800);
}

}  // namespace
}  // namespace Tamsel::Testing
