// A frame rate in the forms the timing components need: the frame duration as a reduced fraction,
// the rate, the clock interval, and the audio of one frame period at 48 kHz.
#pragma once

#include <cstdint>

namespace Tamsel {

inline constexpr std::int64_t kAudioSampleRate = 48000;

// Made only by MakeFpsInfo and MakeDefaultFpsInfo.
struct FpsInfo {
  // Seconds per frame = frameDurationNumerator / frameDurationDenominator.
  std::int64_t frameDurationNumerator = 0;
  std::int64_t frameDurationDenominator = 0;
  double fps = 0.0;
  double timeBetweenClockUpdates = 0.0;  // seconds, 1 / fps
  // Samples per channel in one frame period, rounded to the nearest. At fractional rates this is
  // not what every frame holds (1602 at 29.97 fps where frames alternate 1602 and 1601); what frame
  // n holds comes from AudioSampleCadence below.
  std::int32_t audioSampleCount = 0;
};

// `numerator` / `denominator` seconds per frame; both must be above 0 (a failed check otherwise).
// Common factors up to 100 are divided out.
FpsInfo MakeFpsInfo(std::int64_t numerator, std::int64_t denominator);

// 30 frames per second: what the muxer and the screen capture use until the host's format is known.
FpsInfo MakeDefaultFpsInfo();

// Samples per channel that the first `frameCount` frames hold together: round(frameCount x 48000 x
// duration), computed exactly, so that audio never drifts from the frames however long it runs.
std::int64_t GetAudioSampleCountOfFirstFrames(const FpsInfo& fpsInfo, std::int64_t frameCount);

// Samples per channel of frame `frameIndex` (counted from 0): the difference of two totals above.
// At 29.97 fps: 1602, 1601, 1602, 1601, 1602, ...
std::int32_t GetAudioSampleCountOfFrame(const FpsInfo& fpsInfo, std::int64_t frameIndex);

// The most samples any frame at this rate holds: the exact count rounded up.
std::int32_t GetMaxAudioSampleCountOfFrame(const FpsInfo& fpsInfo);

// Hands out the sample count of each frame in turn, for a clock that pulls one frame period of
// audio per tick. A change of rate starts the sequence afresh.
class AudioSampleCadence {
 public:
  explicit AudioSampleCadence(const FpsInfo& fpsInfo) : _fpsInfo(fpsInfo) {}

  // The count of the next frame; advances by one frame.
  std::int32_t TakeNextFrameSampleCount() { return GetAudioSampleCountOfFrame(_fpsInfo, _nextFrameIndex++); }

  void Restart(const FpsInfo& fpsInfo) {
    _fpsInfo = fpsInfo;
    _nextFrameIndex = 0;
  }

  const FpsInfo& GetFpsInfo() const { return _fpsInfo; }

 private:
  FpsInfo _fpsInfo;
  std::int64_t _nextFrameIndex = 0;
};

}  // namespace Tamsel
