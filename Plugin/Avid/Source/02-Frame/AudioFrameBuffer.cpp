/*
 * Implements the audio block's sizing and silencing, and keeps the one pool and the id counter
 * that the whole process shares. The free functions forward to that pool, so recycling and
 * providing from different places meet in the same store.
 */
#include "02-Frame/AudioFrameBuffer.h"

#include <algorithm>
#include <atomic>

#include "01-Base1/Check.h"
#include "02-Frame/FrameBufferPool.h"

namespace Tamsel {

namespace {

std::atomic<int64_t> sAtomicNextAudioFrameDebugId{1};

FrameBufferPool<AudioFrameBuffer> sPool;

}  // namespace

int64_t GenerateAudioFrameDebugId() { return sAtomicNextAudioFrameDebugId.fetch_add(1); }

void AudioFrameBuffer::Configure(int channelSampleCount, int channelCount) {
  // Both checks come before the first assignment, so a rejected call leaves the block as it was.
  Check(channelSampleCount > 0);
  Check(channelCount > 0);
  _channelSampleCount = channelSampleCount;
  _channelCount = channelCount;
  // Widened before multiplying, so that the product is not computed in int.
  _samples.resize(static_cast<size_t>(channelSampleCount) * static_cast<size_t>(channelCount));
}

void AudioFrameBuffer::FillRestWithSilence(int minChannelSampleIndex) {
  Check(minChannelSampleIndex >= 0);
  Check(minChannelSampleIndex < _channelSampleCount);
  // Samples are interleaved, so index 3 with 2 channels starts at sample 6. A block that was never
  // configured has a count of 0 and fails the check above for every index.
  const size_t first = static_cast<size_t>(minChannelSampleIndex) * static_cast<size_t>(_channelCount);
  std::fill(_samples.begin() + static_cast<std::ptrdiff_t>(first), _samples.end(), 0.0f);
}

AudioFrameBufferSp ProvideAudioFrameBufferSp() { return sPool.Provide(GenerateAudioFrameDebugId()); }

void AudioFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleAudioFrameBufferSp(
    AudioFrameBufferSp audioFrameBufferSp) {
  Check(audioFrameBufferSp);
  Check(audioFrameBufferSp->UseCountMutexLocked_GetUseCount() == 0);
  sPool.MutexLocked_Add(std::move(audioFrameBufferSp));
}

void PerformWith_AudioFrameBufferCacheMutex_Locked(const std::function<void()>& callback) {
  sPool.PerformWithMutexLocked(callback);
}

void ClearAudioFrameBufferCache() { sPool.Clear(); }

}  // namespace Tamsel
