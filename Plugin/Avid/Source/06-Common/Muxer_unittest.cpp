// The muxer's state: pictures as they arrive, user streaming, the streaming mode and its hold,
// frame rates, the playback clock and the host objects.
#include "06-Common/Muxer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>

#include "01-Base1/Check.h"
#include "06-Common/MuxerTestSupport.h"

namespace Tamsel::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::Pair;

using Queue = std::vector<std::pair<VideoFrameKind, int64_t>>;

int UseCountOf(const VideoFrame& videoFrame) {
  VideoFrameBuffer& buffer = videoFrame.GetBufferedVideoFrame().GetBuffer();
  std::lock_guard lock(buffer.GetUseCountMutex());
  return buffer.UseCountMutexLocked_GetUseCount();
}

TEST_F(MuxerTest, WhileNobodyStreamsEachPictureOnlyReplacesTheFallbackOfItsKind) {
  VideoFrame s1 = MakeTestVideoFrame(VideoFrameKind::Sendro);
  VideoFrame s1Copy(s1);
  VideoFrame g1 = MakeTestVideoFrame(VideoFrameKind::Gui);
  const int64_t g1Id = GetVideoFrameId(g1);
  muxer->HandleVideoFrame(std::move(s1));
  muxer->HandleVideoFrame(std::move(g1));
  EXPECT_EQ(UseCountOf(s1Copy), 2);

  VideoFrame s2 = MakeTestVideoFrame(VideoFrameKind::Sendro);
  const int64_t s2Id = GetVideoFrameId(s2);
  muxer->HandleVideoFrame(std::move(s2));
  // The old host picture was given up; the screen-capture picture stays.
  EXPECT_EQ(UseCountOf(s1Copy), 1);
  MuxerSnapshot snapshot = Snapshot();
  EXPECT_THAT(snapshot.videoFrameQueue, IsEmpty());
  EXPECT_THAT(snapshot.sendroFallbackId, Optional(s2Id));
  EXPECT_THAT(snapshot.guiFallbackId, Optional(g1Id));

  // A preloaded batch keeps only its last picture.
  std::vector<VideoFrame> batch;
  for (int i = 0; i < 4; ++i) batch.push_back(MakeTestVideoFrame(VideoFrameKind::Sendro));
  const int64_t lastId = GetVideoFrameId(batch.back());
  muxer->HandlePreloadedVideoFrames(std::move(batch));
  snapshot = Snapshot();
  EXPECT_THAT(snapshot.videoFrameQueue, IsEmpty());
  EXPECT_THAT(snapshot.sendroFallbackId, Optional(lastId));
  EXPECT_THAT(snapshot.guiFallbackId, Optional(g1Id));

  muxer->HandlePreloadedVideoFrames({});
  EXPECT_THAT(Snapshot().sendroFallbackId, Optional(lastId));
}

// Pictures arriving while the user streams, by the applied mode and the picture's kind. Labels name
// pictures: "S…" host pictures, "G…" screen-capture pictures, "!" marks a single-frame picture.
struct ArrivalCase {
  std::string name;
  EffectiveStreamingMode mode;
  std::vector<std::string> fallbacksBefore;  // set while nobody streams
  std::vector<std::string> queued;           // queued while streaming, before `arriving`
  std::string arriving;
  std::vector<std::string> expectedQueue;
  std::string expectedSendroFallback;  // "" for none
  std::string expectedGuiFallback;
};

class MuxerArrivalTest : public MuxerTest, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(MuxerArrivalTest, QueueAndFallbacksFollowTheKindBeingStreamed) {
  const ArrivalCase& c = GetParam();
  std::map<std::string, int64_t> ids;
  const auto send = [&](const std::string& label) {
    VideoFrame frame = MakeTestVideoFrame(label[0] == 'S' ? VideoFrameKind::Sendro : VideoFrameKind::Gui);
    if (label.back() == '!') frame.SetSendroRoleSingleFrame();
    ids[label] = GetVideoFrameId(frame);
    muxer->HandleVideoFrame(std::move(frame));
  };
  for (const std::string& label : c.fallbacksBefore) send(label);
  muxer->SetEffectiveStreamingMode(c.mode);
  StartStreamingWithMergeThreadAsleep();
  for (const std::string& label : c.queued) send(label);
  send(c.arriving);

  const MuxerSnapshot snapshot = Snapshot();
  Queue expectedQueue;
  for (const std::string& label : c.expectedQueue) {
    expectedQueue.emplace_back(label[0] == 'S' ? VideoFrameKind::Sendro : VideoFrameKind::Gui, ids.at(label));
  }
  EXPECT_EQ(snapshot.videoFrameQueue, expectedQueue);
  const auto expectedId = [&](const std::string& label) -> std::optional<int64_t> {
    if (label.empty()) return std::nullopt;
    return ids.at(label);
  };
  EXPECT_EQ(snapshot.sendroFallbackId, expectedId(c.expectedSendroFallback));
  EXPECT_EQ(snapshot.guiFallbackId, expectedId(c.expectedGuiFallback));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MuxerArrivalTest,
    ::testing::Values(
        ArrivalCase{"GuiPictureWhileSendroIsStreamedReplacesEveryOlderGuiPicture", EffectiveStreamingMode::Sendro,
                    {"G0", "S0"}, {"G1", "S1", "G2"}, "G3", {"S1", "G3"}, "S0", ""},
        ArrivalCase{"SendroPictureWhileSendroIsStreamedIsQueued", EffectiveStreamingMode::Sendro, {"G0", "S0"},
                    {"S1", "G1"}, "S2", {"S1", "G1", "S2"}, "S0", ""},
        ArrivalCase{"SendroPictureWhileGuiIsStreamedReplacesEveryOlderSendroPicture", EffectiveStreamingMode::Gui,
                    {"G0", "S0"}, {"S1", "G1"}, "S2", {"G1", "S2"}, "", "G0"},
        ArrivalCase{"SingleFramePictureReplacesEveryOlderHostPicture", EffectiveStreamingMode::Sendro, {"S0"},
                    {"S1", "G1", "S2"}, "S3!", {"G1", "S3!"}, "", ""}),
    [](const ::testing::TestParamInfo<ArrivalCase>& info) { return info.param.name; });

TEST_F(MuxerTest, SwitchingStreamingOffKeepsTheNewestPictureOfEachKindAndStopsTheStreamerOnce) {
  GiveNotificationAndAudio();
  muxer->StartClock();
  StartStreamingWithMergeThreadAsleep();
  EXPECT_THAT(delegate.StartStreamerFps(), ElementsAre(30.0));
  EXPECT_THAT(Snapshot().streamerStartupIdQ, Optional(1));
  // The clock has queued audio for the merge thread meanwhile.
  EXPECT_THAT(Snapshot().audioQueueIds, ::testing::Not(IsEmpty()));

  std::vector<int64_t> ids;
  for (VideoFrameKind kind : {VideoFrameKind::Sendro, VideoFrameKind::Sendro, VideoFrameKind::Gui,
                              VideoFrameKind::Sendro}) {
    VideoFrame frame = MakeTestVideoFrame(kind);
    ids.push_back(GetVideoFrameId(frame));
    muxer->HandleVideoFrame(std::move(frame));
  }
  muxer->SetUserStreaming(false);
  EXPECT_EQ(delegate.StopStreamerCount(), 1);
  MuxerSnapshot snapshot = Snapshot();
  EXPECT_THAT(snapshot.videoFrameQueue, IsEmpty());
  EXPECT_THAT(snapshot.sendroFallbackId, Optional(ids[3]));
  EXPECT_THAT(snapshot.guiFallbackId, Optional(ids[2]));
  EXPECT_EQ(snapshot.streamerStartupIdQ, std::nullopt);
  // A later stream does not open with this one's audio.
  EXPECT_THAT(snapshot.audioQueueIds, IsEmpty());

  muxer->SetUserStreaming(false);
  RunFor(std::chrono::milliseconds(200));
  EXPECT_EQ(delegate.StopStreamerCount(), 1);
  EXPECT_THAT(Snapshot().audioQueueIds, IsEmpty());
}

TEST_F(MuxerTest, OnlyTheCurrentStartupIdOpensTheStartupGate) {
  muxer->SetUserStreaming(true);
  muxer->HandleStreamingStartupReadyToReceiveFrames(0);
  EXPECT_THAT(Snapshot().streamerStartupIdQ, Optional(1));
  muxer->HandleStreamingStartupReadyToReceiveFrames(1);
  EXPECT_EQ(Snapshot().streamerStartupIdQ, std::nullopt);

  muxer->SetUserStreaming(false);
  muxer->SetUserStreaming(true);
  // The old id no longer opens the gate of the new start-up.
  muxer->HandleStreamingStartupReadyToReceiveFrames(1);
  EXPECT_THAT(Snapshot().streamerStartupIdQ, Optional(2));
}

// A mode requested while a missing-video decision is pending waits for the decision, which either
// call below makes.
class MuxerModeHoldTest : public MuxerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MuxerModeHoldTest, ModeRequestedWhileDecisionIsPendingAppliesWithTheDecision) {
  const bool decidedByVideoUnavailable = GetParam();
  muxer->SetSendroFpsInfo(MakeFpsInfo(1, 25));  // gui follows the host's rate: no rate change with the mode
  const int64_t generation = Snapshot().fpsGeneration;

  muxer->SetPotentiallyPendingTvu(true);
  muxer->SetEffectiveStreamingMode(EffectiveStreamingMode::Gui);
  EXPECT_EQ(Snapshot().appliedMode, EffectiveStreamingMode::Sendro);
  EXPECT_EQ(Snapshot().requestedMode, EffectiveStreamingMode::Gui);

  if (decidedByVideoUnavailable) {
    muxer->SetSendroVideoUnavailable(true);
  } else {
    muxer->SetPotentiallyPendingTvu(false);
  }
  EXPECT_EQ(Snapshot().appliedMode, EffectiveStreamingMode::Gui);
  EXPECT_EQ(Snapshot().fpsGeneration, generation);

  // Without a pending decision a new mode applies at once.
  muxer->SetEffectiveStreamingMode(EffectiveStreamingMode::Sendro);
  EXPECT_EQ(Snapshot().appliedMode, EffectiveStreamingMode::Sendro);
}

INSTANTIATE_TEST_SUITE_P(Decisions, MuxerModeHoldTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "VideoUnavailable" : "PendingCleared";
                         });

TEST_F(MuxerTest, NewHostRateMovesScreenCaptureAndClockOnceAndWithoutTheDataMutex) {
  EXPECT_EQ(delegate.GuiStreamerFpsInfos().size(), 1u);  // the constructor's report
  const int64_t generation = Snapshot().fpsGeneration;
  EXPECT_EQ(generation, 1);

  // Screen capture takes its own locks here, and its frames reach the muxer while it holds them:
  // the muxer must answer other threads while the report runs.
  bool otherThreadGotThrough = false;
  delegate.SetGuiStreamerFpsHook([&] {
    auto other = std::async(std::launch::async, [&] { muxer->SetAudioMonitorEnabled(false); });
    otherThreadGotThrough = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  });
  muxer->SetSendroFpsInfo(MakeFpsInfo(1001, 30000));
  delegate.SetGuiStreamerFpsHook(nullptr);
  EXPECT_TRUE(otherThreadGotThrough);
  ASSERT_EQ(delegate.GuiStreamerFpsInfos().size(), 2u);
  EXPECT_EQ(delegate.GuiStreamerFpsInfos()[1].frameDurationNumerator, 1001);
  EXPECT_EQ(Snapshot().fpsGeneration, generation + 1);
  EXPECT_EQ(Snapshot().clockFpsInfo.frameDurationDenominator, 30000);

  // The same frame duration again changes nothing, whatever else the record holds.
  FpsInfo same = MakeFpsInfo(1001, 30000);
  same.fps = 1.0;
  muxer->SetSendroFpsInfo(same);
  EXPECT_EQ(delegate.GuiStreamerFpsInfos().size(), 2u);
  EXPECT_EQ(Snapshot().fpsGeneration, generation + 1);
}

TEST_F(MuxerTest, PlaybackClockMustAlternateBetweenStartAndStop) {
  EXPECT_THROW(muxer->StopClock(), CheckException);
  EXPECT_EQ(delegate.PlaybackDidStopCount(), 0);

  muxer->StartClock();
  EXPECT_THROW(muxer->StartClock(), CheckException);
  // The audio monitor heard of the second start before the check failed.
  EXPECT_EQ(delegate.PlaybackWillStartCount(), 2);

  muxer->StopClock();
  EXPECT_EQ(delegate.PlaybackDidStopCount(), 1);
}

TEST_F(MuxerTest, HostObjectsAreHeldWhileSetAndReleasedWhenCleared) {
  GiveNotificationAndAudio();
  RunFor(std::chrono::milliseconds(100));
  EXPECT_GT(notification->CountOf(HWSDK::kNotificationCode_TimeOfFrame), 0);
  // The muxer's references, and the sleeping tick's own.
  EXPECT_GE(notification->RefCount(), 2u);
  EXPECT_GE(tofCallbackParams->RefCount(), 2u);
  EXPECT_GE(audioCallbacks->RefCount(), 2u);

  muxer->SetNotificationCallbackQ(nullptr, nullptr);
  muxer->SetAudioCallbacksQ(nullptr);
  RunFor(std::chrono::milliseconds(100));
  // Both objects were let go once the tick under way had ended, and the clock idles.
  EXPECT_EQ(notification->RefCount(), 1u);
  EXPECT_EQ(tofCallbackParams->RefCount(), 1u);
  EXPECT_EQ(audioCallbacks->RefCount(), 1u);
  const int notified = notification->CountOf(HWSDK::kNotificationCode_TimeOfFrame);
  RunFor(std::chrono::milliseconds(500));
  EXPECT_EQ(notification->CountOf(HWSDK::kNotificationCode_TimeOfFrame), notified);
}

TEST_F(MuxerTest, ClearDropsEveryPictureAndTheQueuedAudio) {
  GiveNotificationAndAudio();
  muxer->StartClock();
  muxer->HandleVideoFrame(MakeTestVideoFrame(VideoFrameKind::Gui));
  StartStreamingWithMergeThreadAsleep();
  muxer->HandleVideoFrame(MakeTestVideoFrame(VideoFrameKind::Sendro));
  ASSERT_THAT(Snapshot().videoFrameQueue, ::testing::SizeIs(1));

  muxer->Clear();
  const MuxerSnapshot snapshot = Snapshot();
  EXPECT_THAT(snapshot.videoFrameQueue, IsEmpty());
  EXPECT_EQ(snapshot.sendroFallbackId, std::nullopt);
  EXPECT_EQ(snapshot.guiFallbackId, std::nullopt);
  EXPECT_THAT(snapshot.audioQueueIds, IsEmpty());
}

}  // namespace
}  // namespace Tamsel::Testing
