/*
 * Exercises audio blocks together with the process-wide pool: reuse of a recycled block,
 * silencing, rejected arguments and release of the pool mutex after an exception. The pool
 * outlives each test, so a test that needs a new block clears it first. Blocks return to the pool
 * only through an AudioFrame handle.
 */
#include "02-Frame/AudioFrameBuffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "01-Base1/Check.h"
#include "02-Frame/AudioFrame.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using ::testing::Each;

TEST(AudioFrameBufferTest, PooledBlockKeepsItsSamplesAndIsReconfigured) {
  // Blocks recycled by earlier tests would otherwise be handed out here with their old counts and
  // samples, and the checks for an empty block would fail.
  ClearAudioFrameBufferCache();
  auto fresh = ProvideAudioFrameBufferSp();
  EXPECT_EQ(fresh->GetChannelSampleCount(), 0);
  EXPECT_EQ(fresh->GetChannelCount(), 0);
  EXPECT_TRUE(fresh->GetSamples().empty());
  const int64_t firstId = fresh->GetDebugId();

  fresh->Configure(800, 2);
  std::vector<float>& samples = fresh->GetMutableSamples();
  std::iota(samples.begin(), samples.end(), 1.0f);
  auto* raw = fresh.get();
  // The temporary handle takes over the use that the block was provided with, so giving it up
  // brings the count from 1 to 0 and the block enters the pool.
  AudioFrame(std::move(fresh)).RecycleBufferIfLastUser();

  auto again = ProvideAudioFrameBufferSp();
  ASSERT_EQ(again.get(), raw);
  EXPECT_GT(again->GetDebugId(), firstId);
  EXPECT_EQ(again->GetChannelSampleCount(), 800);
  again->Configure(1600, 2);
  ASSERT_EQ(again->GetSamples().size(), 3200u);
  // The first 800 * 2 = 1600 samples still hold 1 to 1600; growing to 1600 * 2 = 3200 adds only
  // zeros behind them.
  EXPECT_EQ(again->GetSamples()[0], 1.0f);
  EXPECT_EQ(again->GetSamples()[1599], 1600.0f);
  EXPECT_THAT(std::vector<float>(again->GetSamples().begin() + 1600, again->GetSamples().end()), Each(0.0f));
}

TEST(AudioFrameBufferTest, FillRestWithSilenceZeroesFromTheGivenFrameOn) {
  // This may be a pooled block with old contents, so the test sets its size and every sample
  // itself.
  auto bufferSp = ProvideAudioFrameBufferSp();
  bufferSp->Configure(4, 2);
  auto& samples = bufferSp->GetMutableSamples();
  std::fill(samples.begin(), samples.end(), 0.5f);

  bufferSp->FillRestWithSilence(3);
  // Index 3 of 2 channels leaves the first 6 samples alone and zeroes the last 2.
  EXPECT_EQ(samples, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f}));
  bufferSp->FillRestWithSilence(0);
  EXPECT_THAT(samples, Each(0.0f));
}

TEST(AudioFrameBufferTest, MisuseIsAFailedCheck) {
  Testing::LogCapture capture;
  auto bufferSp = ProvideAudioFrameBufferSp();
  EXPECT_THROW(bufferSp->Configure(0, 2), CheckException);
  EXPECT_THROW(bufferSp->Configure(1600, 0), CheckException);
  bufferSp->Configure(1600, 2);
  // The last valid index is 1599; the count itself is already out of range.
  EXPECT_THROW(bufferSp->FillRestWithSilence(1600), CheckException);
  EXPECT_THROW(bufferSp->FillRestWithSilence(-1), CheckException);
  EXPECT_THROW(PerformWith_AudioFrameBufferCacheMutex_Locked({}), CheckException);
  // Takes the pool mutex and then the use-count mutex, as recycling requires, so that only the
  // arguments are at fault. The block still has its use count of 1, which is why it is refused.
  PerformWith_AudioFrameBufferCacheMutex_Locked([&] {
    std::lock_guard lock(bufferSp->GetUseCountMutex());
    EXPECT_THROW(AudioFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleAudioFrameBufferSp(bufferSp),
                 CheckException);
    EXPECT_THROW(AudioFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleAudioFrameBufferSp(nullptr),
                 CheckException);
  });
  // These are the texts of the failed conditions as logged, so rewording a check's expression
  // means changing its entry here.
  for (const char* condition :
       {"channelSampleCount > 0", "channelCount > 0", "minChannelSampleIndex < _channelSampleCount",
        "minChannelSampleIndex >= 0", "callback", "audioFrameBufferSp",
        "audioFrameBufferSp->UseCountMutexLocked_GetUseCount() == 0"}) {
    EXPECT_TRUE(capture.Contains(std::string("Condition: ") + condition)) << condition;
  }
}

// The exception also has to reach the caller with its own type.
TEST(AudioFrameBufferTest, PoolMutexIsReleasedWhenTheCallbackThrows) {
  EXPECT_THROW(PerformWith_AudioFrameBufferCacheMutex_Locked([] { throw std::runtime_error("x"); }),
               std::runtime_error);
  // Would deadlock if the mutex were still held.
  AudioFrame(ProvideAudioFrameBufferSp()).RecycleBufferIfLastUser();
}

}  // namespace
}  // namespace Tamsel
