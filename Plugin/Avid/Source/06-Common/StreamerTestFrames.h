// Frames for the streaming tests and benchmarks, as the muxer emits them: a numbered 1920x1080
// picture (Support/TestPicture.h) on a pooled buffer, and one frame period of a stereo tone.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "02-Frame/AudioFrame.h"
#include "02-Frame/AudioFrameBuffer.h"
#include "02-Frame/BufferedVideoFrame.h"
#include "02-Frame/VideoFrame.h"
#include "Support/TestPicture.h"

namespace Tamsel::Testing {

inline VideoFrame MakeNumberedVideoFrame(uint32_t id) {
  VideoFrameBufferSp buffer = ProvideVideoFrameBufferSp();
  buffer->Set2(kTestPictureBytes, kOutputVideoSize);
  DrawTestPicture(reinterpret_cast<uint8_t*>(buffer->GetMutableBytes()), id);
  return VideoFrame(VideoFrameKind::Gui, BufferedVideoFrame(std::move(buffer)));
}

inline AudioFrame MakeToneAudioFrame(int channelSamples, int64_t firstSample) {
  AudioFrameBufferSp buffer = ProvideAudioFrameBufferSp();
  buffer->Configure(channelSamples, 2);
  std::vector<float>& samples = buffer->GetMutableSamples();
  for (int s = 0; s < channelSamples; ++s) {
    float value = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440 * double(firstSample + s) / 48000.0));
    samples[2 * s] = samples[2 * s + 1] = value;
  }
  return AudioFrame(std::move(buffer));
}

// The samples of frame period `n` at `fps`, as the muxer's cadence gives them.
inline int AudioSamplesOfFrame(int64_t n, double fps) {
  return static_cast<int>(std::llround(double(n + 1) * 48000 / fps) - std::llround(double(n) * 48000 / fps));
}

}  // namespace Tamsel::Testing
