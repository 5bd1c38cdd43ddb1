// The editor's audio source for playback. The device pulls one frame period of audio at a time on
// its own clock and hands the samples back for metering.
#pragma once

#include "ACF/IACFUnknown.h"

inline constexpr acfUID IID_IAudio_Callbacks = MakeAcfUID("1991fa42-0725-48d6-bad3-591ab66329a0");

namespace HWSDK {

class IAudio_Callbacks : public IACFUnknown {
 public:
  // Writes up to `requestedSamples` stereo sample pairs (interleaved 32-bit float, left first) at
  // `interleavedDestination` and their number in `*outDeliveredSamples`. The two reserved values
  // are 0; `outReserved` may be left untouched.
  //   ACF_OK with as many as requested: done.
  //   ACF_OK with fewer: pull again for the rest.  ACF_OK with none: the rest is silence.
  //   ACF_E_UNEXPECTED: the editor has no audio for this period; it is silence.
  virtual ACFRESULT PullPlaybackSamples(float* interleavedDestination, int32_t requestedSamples,
                                        int32_t* outDeliveredSamples, int32_t reserved1, int32_t reserved2,
                                        int64_t* outReserved) = 0;
  // Meter levels of `sampleCount` frames of `channelCount` interleaved channels (the device
  // passes 2), one level per channel into `outLevels[0..1]`.
  virtual ACFRESULT ComputeMeterLevels(const float* interleavedSamples, int32_t sampleCount, int32_t channelCount,
                                       int32_t* outLevels) = 0;

 protected:
  ~IAudio_Callbacks() = default;
};

}  // namespace HWSDK
