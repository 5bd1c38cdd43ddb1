/*
 * Pulls from the fake audio source directly and checks both its answers and its bookkeeping. The
 * samples received are compared with the source's own ToneSample, so the tests check that the tone
 * continues, not that it is a sine. The remaining cases cover bad arguments, metering and waiting
 * for pulls made on another thread.
 */
#include "FakeHost/FakeAudioCallbacks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace Tamsel::FakeHost {
namespace {

using Mode = FakeAudioCallbacks::Mode;

TEST(FakeAudioCallbacksTest, EachModeAnswersAsTheEditorWould) {
  struct Case {
    FakeAudioCallbacks::Behaviour behaviour;
    ACFRESULT expectedResult;
    int32_t expectedDelivered;
  };
  const Case cases[] = {
      {{Mode::Tone}, ACF_OK, 1602},
      {{Mode::Short, 1000}, ACF_OK, 1000},
      {{Mode::Short, 5000}, ACF_OK, 1602},
      {{Mode::Nothing}, ACF_OK, 0},
      {{Mode::Unexpected}, ACF_E_UNEXPECTED, 0},
      {{Mode::Fail, 0, ACF_E_FAIL}, ACF_E_FAIL, 0},
  };
  for (const Case& c : cases) {
    // A new source for each case starts at sample 0, so DeliveredSamples below equals this one
    // pull's delivery.
    auto callbacks = MakeFake<FakeAudioCallbacks>();
    callbacks->SetBehaviour(c.behaviour);
    // The tone stays within the default amplitude of 0.25, so 7.0 can only be an untouched
    // element. The spare pair keeps the check past the end in range when all 1602 are delivered.
    std::vector<float> destination(2 * 1602 + 2, 7.0f);  // one pair more than asked for
    int32_t delivered = -1;
    int64_t unused = 0;
    EXPECT_EQ(callbacks->PullPlaybackSamples(destination.data(), 1602, &delivered, 0, 0, &unused), c.expectedResult);
    if (ACFSUCCEEDED(c.expectedResult)) {
      EXPECT_EQ(delivered, c.expectedDelivered);
    }
    EXPECT_EQ(callbacks->DeliveredSamples(), c.expectedDelivered);
    // Nothing is written past what was delivered.
    EXPECT_EQ(destination[2 * c.expectedDelivered], 7.0f);
  }
}

TEST(FakeAudioCallbacksTest, ToneContinuesAcrossShortAndScriptedPulls) {
  auto callbacks = MakeFake<FakeAudioCallbacks>(440.0, 0.5f);
  // The five pulls deliver 700, none, 0, 1600 and 1600: once the script is used up, the default
  // Tone mode takes over.
  callbacks->ScriptPulls({{Mode::Short, 700}, {Mode::Unexpected}, {Mode::Nothing}});
  std::vector<float> received;
  for (int pull = 0; pull < 5; ++pull) {
    std::vector<float> destination(2 * 1600);
    int32_t delivered = 0;
    callbacks->PullPlaybackSamples(destination.data(), 1600, &delivered, 0, 0, nullptr);
    received.insert(received.end(), destination.begin(), destination.begin() + 2 * delivered);
  }
  ASSERT_EQ(received.size(), 2u * (700 + 1600 + 1600));
  for (std::size_t i = 0; i < received.size() / 2; ++i) {
    // Exact comparison works because the pull computes its samples with this same function. A pull
    // that skipped or repeated samples would shift all later ones.
    ASSERT_EQ(received[2 * i], callbacks->ToneSample(static_cast<int64_t>(i), 0)) << i;
    ASSERT_EQ(received[2 * i + 1], callbacks->ToneSample(static_cast<int64_t>(i), 1)) << i;
  }
  // Index 1 is used because at index 0 both channels are 0.
  EXPECT_NE(callbacks->ToneSample(1, 0), callbacks->ToneSample(1, 1));  // channels tell apart
  auto pulls = callbacks->Pulls();
  ASSERT_EQ(pulls.size(), 5u);
  EXPECT_EQ(pulls[1].result, ACF_E_UNEXPECTED);
  EXPECT_EQ(pulls[2].delivered, 0);
}

TEST(FakeAudioCallbacksTest, MisuseIsCountedAndAnsweredAsNoAudio) {
  auto callbacks = MakeFake<FakeAudioCallbacks>();
  std::vector<float> destination(2 * 16);
  int32_t delivered = 0;
  EXPECT_EQ(callbacks->PullPlaybackSamples(nullptr, 16, &delivered, 0, 0, nullptr), ACF_E_UNEXPECTED);
  EXPECT_EQ(callbacks->PullPlaybackSamples(destination.data(), 16, nullptr, 0, 0, nullptr), ACF_E_UNEXPECTED);
  EXPECT_EQ(callbacks->PullPlaybackSamples(destination.data(), -1, &delivered, 0, 0, nullptr), ACF_E_UNEXPECTED);
  EXPECT_EQ(callbacks->MisuseCount(), 3);
}

TEST(FakeAudioCallbacksTest, MetersThePeakOfEachChannel) {
  auto callbacks = MakeFake<FakeAudioCallbacks>();
  // The left channel is 0.5, -1.0, 0.1 with peak 1.0, the right one -0.25, 0.0, 0.125 with peak
  // 0.25. Both peaks are negative samples, so the absolute value is tested as well.
  const float samples[] = {0.5f, -0.25f, -1.0f, 0.0f, 0.1f, 0.125f};
  int32_t levels[2] = {-1, -1};
  EXPECT_EQ(callbacks->ComputeMeterLevels(samples, 3, 2, levels), ACF_OK);
  EXPECT_EQ(levels[0], 32767);
  EXPECT_EQ(levels[1], 8192);
  auto meterings = callbacks->Meterings();
  ASSERT_EQ(meterings.size(), 1u);
  EXPECT_EQ(meterings[0].sampleCount, 3);
  EXPECT_EQ(meterings[0].channelCount, 2);
}

TEST(FakeAudioCallbacksTest, WaitsForPullsFromAnotherThread) {
  auto callbacks = MakeFake<FakeAudioCallbacks>();
  std::thread puller([&] {
    std::vector<float> destination(2 * 800);
    int32_t delivered = 0;
    for (int i = 0; i < 3; ++i) callbacks->PullPlaybackSamples(destination.data(), 800, &delivered, 0, 0, nullptr);
  });
  // Ten seconds is only an upper limit; the wait ends with the third pull. EXPECT rather than
  // ASSERT lets a failed wait still reach the join, as destroying a joinable thread would end the
  // process.
  EXPECT_TRUE(callbacks->WaitForPulls(3, std::chrono::seconds(10)));
  puller.join();
  EXPECT_EQ(callbacks->DeliveredSamples(), 2400);
}

}  // namespace
}  // namespace Tamsel::FakeHost
