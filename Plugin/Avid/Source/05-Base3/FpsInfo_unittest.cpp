/*
 * Checks how frame durations are reduced and converted, and that per-frame audio counts add up to
 * the exact total at every rate tried. The first tests compare single results with written-out
 * values, including the fallback for huge denominators and the failed checks. The cadence tests
 * then pull frame after frame and compare both each count and the running sum with the exact
 * product, and finally look at totals about a year into playback.
 */
#include "05-Base3/FpsInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "01-Base1/Check.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using ::testing::ElementsAre;

// One input fraction with the fields MakeFpsInfo is expected to fill from it.
struct RateCase {
  std::int64_t numerator;
  std::int64_t denominator;
  std::int64_t reducedNumerator;
  std::int64_t reducedDenominator;
  double fps;
  double timeBetweenClockUpdates;
  std::int32_t audioSampleCount;
};

// The last two rows sit on either side of the denominator limit: 4294967294 halves to 2147483647,
// which is still allowed, while 4294967296 halves to 2147483648, so that fraction stays unreduced.
// Their frames are so short that the sample count rounds to 0.
TEST(FpsInfoTest, EditorRatesAndReduction) {
  const RateCase cases[] = {
      // The eight rates the editor offers.
      {1001, 24000, 1001, 24000, 23.976023976, 0.0417083333, 2002},
      {1, 24, 1, 24, 24.0, 0.0416666667, 2000},
      {1, 25, 1, 25, 25.0, 0.04, 1920},
      {1001, 30000, 1001, 30000, 29.970029970, 0.0333666667, 1602},
      {1, 30, 1, 30, 30.0, 0.0333333333, 1600},
      {1, 50, 1, 50, 50.0, 0.02, 960},
      {1001, 60000, 1001, 60000, 59.940059940, 0.0166833333, 801},
      {1, 60, 1, 60, 60.0, 0.0166666667, 800},
      // Reduction by factors up to 100, repeated while they divide.
      {2, 50, 1, 25, 25.0, 0.04, 1920},
      {1000, 30000, 1, 30, 30.0, 0.0333333333, 1600},
      {1, 1, 1, 1, 1.0, 1.0, 48000},
      // 101 is a prime above 100: no reduction.
      {101, 202, 101, 202, 2.0, 0.5, 24000},
      // A reduced denominator of 2^31 or more keeps the values as given.
      {2, 4294967296, 2, 4294967296, 2147483648.0, 1.0 / 2147483648.0, 0},
      {2, 4294967294, 1, 2147483647, 2147483647.0, 1.0 / 2147483647.0, 0},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.numerator << "/" << c.denominator);
    FpsInfo info = MakeFpsInfo(c.numerator, c.denominator);
    EXPECT_EQ(info.frameDurationNumerator, c.reducedNumerator);
    EXPECT_EQ(info.frameDurationDenominator, c.reducedDenominator);
    // The tolerances cover the expected decimals in the table, which are cut to nine or ten
    // places.
    EXPECT_NEAR(info.fps, c.fps, 1e-9);
    EXPECT_NEAR(info.timeBetweenClockUpdates, c.timeBetweenClockUpdates, 1e-10);
    EXPECT_EQ(info.audioSampleCount, c.audioSampleCount);
  }
}

TEST(FpsInfoTest, DefaultIsThirtyFramesPerSecond) {
  FpsInfo info = MakeDefaultFpsInfo();
  EXPECT_EQ(info.frameDurationNumerator, 1);
  EXPECT_EQ(info.frameDurationDenominator, 30);
  EXPECT_EQ(info.audioSampleCount, 1600);
}

TEST(FpsInfoTest, NonPositiveDurationFailsItsCheck) {
  Testing::LogCapture capture;
  EXPECT_THROW(MakeFpsInfo(0, 30), CheckException);
  // The logged condition tells which of the two checks failed; the exception type alone would not.
  EXPECT_TRUE(capture.Contains("Condition: origNumerator > 0"));
  EXPECT_THROW(MakeFpsInfo(1, -25), CheckException);
  EXPECT_TRUE(capture.Contains("Condition: origDenominator > 0"));
}

TEST(AudioSampleCadenceTest, FractionalRatesAlternateAroundTheExactCount) {
  AudioSampleCadence cadence(MakeFpsInfo(1001, 30000));
  std::vector<std::int32_t> counts;
  for (int i = 0; i < 10; ++i) counts.push_back(cadence.TakeNextFrameSampleCount());
  // The exact totals 1601.6, 3203.2, 4804.8, 6406.4 and 8008 round to 1602, 3203, 4805, 6406 and
  // 8008. Five frames end on a whole sample, so the pattern repeats from there and two counts of
  // 1602 meet in the middle.
  EXPECT_THAT(counts, ElementsAre(1602, 1601, 1602, 1601, 1602, 1602, 1601, 1602, 1601, 1602));

  cadence.Restart(MakeFpsInfo(1001, 60000));  // 800.8 samples per frame
  counts.clear();
  for (int i = 0; i < 5; ++i) counts.push_back(cadence.TakeNextFrameSampleCount());
  // Totals 800.8, 1601.6, 2402.4, 3203.2 and 4004 round to 801, 1602, 2402, 3203 and 4004, which
  // puts the single 800 third.
  EXPECT_THAT(counts, ElementsAre(801, 801, 800, 801, 801));
}

// Whatever the rate, n frames hold round(n x 48000 / fps) samples: the audio pulled per tick adds up
// to 48000 per second of playback and never drifts, with every frame within one sample of the exact
// count.
TEST(AudioSampleCadenceTest, NoDriftOverThirtyThousandFrames) {
  const std::pair<std::int64_t, std::int64_t> rates[] = {
      {1001, 24000}, {1, 24}, {1, 25}, {1001, 30000}, {1, 30}, {1, 50}, {1001, 60000}, {1, 60}};
  for (auto [numerator, denominator] : rates) {
    SCOPED_TRACE(testing::Message() << numerator << "/" << denominator);
    FpsInfo info = MakeFpsInfo(numerator, denominator);
    const double exactPerFrame = 48000.0 * numerator / denominator;
    AudioSampleCadence cadence(info);
    std::int64_t total = 0;
    for (std::int64_t n = 1; n <= 30000; ++n) {
      std::int32_t count = cadence.TakeNextFrameSampleCount();
      // A count is the difference of two totals, each at most half a sample off, so it can be off
      // by one at most.
      ASSERT_LE(std::abs(count - exactPerFrame), 1.0) << "frame " << n - 1;
      ASSERT_LE(count, GetMaxAudioSampleCountOfFrame(info));
      total += count;
      // The sum is itself one rounded total, so its error stays within half a sample however large
      // n grows; adding a rounded count per frame would exceed this.
      ASSERT_LE(std::abs(total - exactPerFrame * n), 0.5) << "after " << n << " frames";
    }
    EXPECT_EQ(total, GetAudioSampleCountOfFirstFrames(info, 30000));
  }
  // 30000 frames at 29.97 last exactly 1001 s.
  EXPECT_EQ(GetAudioSampleCountOfFirstFrames(MakeFpsInfo(1001, 30000), 30000), 1001 * 48000);
  // At twice the rate the same frames last 500.5 s, hence half the samples.
  EXPECT_EQ(GetAudioSampleCountOfFirstFrames(MakeFpsInfo(1001, 60000), 30000), 1001 * 24000);
}

TEST(AudioSampleCadenceTest, StaysExactAfterYearsOfFrames) {
  FpsInfo info = MakeFpsInfo(1001, 60000);
  const std::int64_t aYearOfFrames = std::int64_t{60} * 3600 * 24 * 366;
  // 60000 frames hold exactly 1001 x 48000 samples.
  std::int64_t whole = aYearOfFrames / 60000 * 60000;
  // The year has 1897344000 frames, of which 31622 full groups of 60000 are used, so the expected
  // total needs no rounding.
  EXPECT_EQ(GetAudioSampleCountOfFirstFrames(info, whole), whole / 60000 * 1001 * 48000);
  // The frame after a full group starts on a whole sample, so it rounds 800.8 up to 801 just as
  // frame 0 does.
  EXPECT_EQ(GetAudioSampleCountOfFrame(info, whole), 801);
}

}  // namespace
}  // namespace Tamsel
