// One block of interleaved 32-bit float audio and the process-wide pool that recycles blocks.
//
// Counting works as for pictures (see VideoFrameBuffer.h): the shared pointer keeps the memory, the
// use count under the buffer's own mutex (FrameBufferUseCount) says how many AudioFrame handles still
// need the samples, and only a handle's RecycleBufferIfLastUser puts a block back into the pool.
//
// Lock order: the pool mutex before a buffer's use-count mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "02-Frame/FrameBufferUseCount.h"

namespace Tamsel {

// The first call returns 1, then 2, 3, ... Independent of the picture ids. Thread-safe.
int64_t GenerateAudioFrameDebugId();

class AudioFrameBuffer : public FrameBufferUseCount {
 public:
  // Only the pool makes blocks: empty, use count 1.
  AudioFrameBuffer() = default;

  // Sets both counts and resizes the samples to their product (new values 0, old ones kept up to the
  // new length). A pooled block keeps its old samples: the caller fills or zeroes them.
  void Configure(int channelSampleCount, int channelCount);
  // Zeroes every sample from the given per-channel index to the end of the block.
  void FillRestWithSilence(int minChannelSampleIndex);

  int GetChannelSampleCount() const { return _channelSampleCount; }
  int GetChannelCount() const { return _channelCount; }
  const std::vector<float>& GetSamples() const { return _samples; }
  std::vector<float>& GetMutableSamples() { return _samples; }

  int64_t GetDebugId() const { return _debugId; }
  void SetDebugId(int64_t debugId) { _debugId = debugId; }

 private:
  int _channelSampleCount = 0;
  int _channelCount = 0;
  std::vector<float> _samples;
  int64_t _debugId = 0;
};

using AudioFrameBufferSp = std::shared_ptr<AudioFrameBuffer>;

// Hands out a block with use count 1 and a new debug id: the most recently recycled one (with its old
// counts and samples), or a new empty one.
AudioFrameBufferSp ProvideAudioFrameBufferSp();

// Puts a block whose use count is 0 into the pool. The caller holds the pool mutex (through
// PerformWith_AudioFrameBufferCacheMutex_Locked) and the block's use-count mutex.
void AudioFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleAudioFrameBufferSp(
    AudioFrameBufferSp audioFrameBufferSp);

// Runs `callback` with the pool mutex held; the mutex is released also when the callback throws.
void PerformWith_AudioFrameBufferCacheMutex_Locked(const std::function<void()>& callback);

// Frees every pooled block.
void ClearAudioFrameBufferCache();

}  // namespace Tamsel
