/*
 * Turns a frame duration, given as a fraction of a second, into a reduced fraction with its
 * floating-point rates, and counts the audio samples that belong to frames at that rate. Sample
 * counts of frames come from integer totals over the fraction, so rounding in the floating-point
 * fields doesn't reach them. The functions share no state.
 */
#include "05-Base3/FpsInfo.h"

#include <cmath>

#include "01-Base1/Check.h"

namespace Tamsel {
namespace {

constexpr std::int64_t kLargestReducedDenominator = (std::int64_t{1} << 31) - 1;

// Exact n x 48000 x numerator / denominator, rounded half up (all terms are positive). 128-bit
// arithmetic keeps it exact for any frame count a process can reach.
__int128 RoundedSampleTotal(const FpsInfo& fpsInfo, std::int64_t frameCount) {
  // The cast comes first so that the whole product is computed in 128 bits.
  __int128 scaled = static_cast<__int128>(frameCount) * kAudioSampleRate * fpsInfo.frameDurationNumerator;
  __int128 denominator = fpsInfo.frameDurationDenominator;
  // Doubling both sides keeps the added half denominator whole: one frame of 1001/30000 gives
  // (96096000 + 30000) / 60000 = 1602.
  return (2 * scaled + denominator) / (2 * denominator);
}

}  // namespace

FpsInfo MakeFpsInfo(std::int64_t numerator, std::int64_t denominator) {
  std::int64_t origNumerator = numerator;
  std::int64_t origDenominator = denominator;
  Check(origNumerator > 0);
  Check(origDenominator > 0);

  std::int64_t currentNumerator = origNumerator;
  std::int64_t currentDenominator = origDenominator;
  // Composite divisors find nothing left once their primes are done: 1000/30000 falls to 125/3750
  // at 2, then to 1/30 at 5.
  for (std::int64_t k = 2; k <= 100; ++k) {
    while (currentNumerator % k == 0 && currentDenominator % k == 0) {
      currentNumerator /= k;
      currentDenominator /= k;
    }
  }
  Check(currentNumerator > 0);
  Check(currentDenominator > 0);
  // A denominator this large could not have come from a host rate; keep the values as given.
  if (currentDenominator > kLargestReducedDenominator) {
    currentNumerator = origNumerator;
    currentDenominator = origDenominator;
  }

  FpsInfo fpsInfo;
  fpsInfo.frameDurationNumerator = currentNumerator;
  fpsInfo.frameDurationDenominator = currentDenominator;
  fpsInfo.fps = static_cast<double>(currentDenominator) / static_cast<double>(currentNumerator);
  fpsInfo.timeBetweenClockUpdates = 1.0 / fpsInfo.fps;
  fpsInfo.audioSampleCount =
      static_cast<std::int32_t>(std::lround(fpsInfo.timeBetweenClockUpdates * kAudioSampleRate));
  return fpsInfo;
}

FpsInfo MakeDefaultFpsInfo() {
  return MakeFpsInfo(1, 30);
}

std::int64_t GetAudioSampleCountOfFirstFrames(const FpsInfo& fpsInfo, std::int64_t frameCount) {
  Check(fpsInfo.frameDurationDenominator > 0);
  Check(frameCount >= 0);
  return static_cast<std::int64_t>(RoundedSampleTotal(fpsInfo, frameCount));
}

std::int32_t GetAudioSampleCountOfFrame(const FpsInfo& fpsInfo, std::int64_t frameIndex) {
  // Neighbouring frames share a total, so the counts add up without gaps: frame 1 of 1001/30000
  // holds 3203 - 1602 = 1601.
  return static_cast<std::int32_t>(GetAudioSampleCountOfFirstFrames(fpsInfo, frameIndex + 1) -
                                   GetAudioSampleCountOfFirstFrames(fpsInfo, frameIndex));
}

std::int32_t GetMaxAudioSampleCountOfFrame(const FpsInfo& fpsInfo) {
  Check(fpsInfo.frameDurationDenominator > 0);
  __int128 scaled = static_cast<__int128>(kAudioSampleRate) * fpsInfo.frameDurationNumerator;
  __int128 denominator = fpsInfo.frameDurationDenominator;
  // Integer ceiling: 1601.6 samples give 1602, while an exact 1920 stays 1920.
  return static_cast<std::int32_t>((scaled + denominator - 1) / denominator);
}

}  // namespace Tamsel
