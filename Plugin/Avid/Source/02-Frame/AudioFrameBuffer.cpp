#include "02-Frame/AudioFrameBuffer.h"

#include <algorithm>
#include <atomic>

#include "01-Base1/Check.h"

namespace Tamsel {

namespace {

std::atomic<int64_t> sAtomicNextAudioFrameDebugId{1};

// Every entry has use count 0 and is referenced only from here.
std::vector<AudioFrameBufferSp> sCachedAudioFrameBufferSps;
std::mutex sCacheMutex;

}  // namespace

int64_t GenerateAudioFrameDebugId() { return sAtomicNextAudioFrameDebugId.fetch_add(1); }

void AudioFrameBuffer::Configure(int channelSampleCount, int channelCount) {
  Check(channelSampleCount > 0);
  Check(channelCount > 0);
  _channelSampleCount = channelSampleCount;
  _channelCount = channelCount;
  _samples.resize(static_cast<size_t>(channelSampleCount) * static_cast<size_t>(channelCount));
}

void AudioFrameBuffer::FillRestWithSilence(int minChannelSampleIndex) {
  Check(minChannelSampleIndex >= 0);
  Check(minChannelSampleIndex < _channelSampleCount);
  const size_t first = static_cast<size_t>(minChannelSampleIndex) * static_cast<size_t>(_channelCount);
  std::fill(_samples.begin() + static_cast<std::ptrdiff_t>(first), _samples.end(), 0.0f);
}

void AudioFrameBuffer::UseCountMutexLocked_Unuse() {
  Check(_useCount > 0);
  --_useCount;
}

AudioFrameBufferSp ProvideAudioFrameBufferSp() {
  const int64_t id = GenerateAudioFrameDebugId();

  std::unique_lock cacheLock(sCacheMutex);
  if (sCachedAudioFrameBufferSps.empty()) {
    cacheLock.unlock();
    auto audioFrameBufferSp = std::make_shared<AudioFrameBuffer>();
    audioFrameBufferSp->SetDebugId(id);
    return audioFrameBufferSp;
  }

  AudioFrameBufferSp audioFrameBufferSp = std::move(sCachedAudioFrameBufferSps.back());
  sCachedAudioFrameBufferSps.pop_back();
  Check(audioFrameBufferSp);
  {
    std::lock_guard useCountLock(audioFrameBufferSp->GetUseCountMutex());
    Check(audioFrameBufferSp->UseCountMutexLocked_GetUseCount() == 0);
    audioFrameBufferSp->UseCountMutexLocked_Use();
  }
  audioFrameBufferSp->SetDebugId(id);
  return audioFrameBufferSp;
}

void AudioFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleAudioFrameBufferSp(
    AudioFrameBufferSp audioFrameBufferSp) {
  Check(audioFrameBufferSp);
  Check(audioFrameBufferSp->UseCountMutexLocked_GetUseCount() == 0);
  sCachedAudioFrameBufferSps.push_back(std::move(audioFrameBufferSp));
}

void PerformWith_AudioFrameBufferCacheMutex_Locked(const std::function<void()>& callback) {
  Check(callback);
  std::lock_guard cacheLock(sCacheMutex);
  callback();
}

void ClearAudioFrameBufferCache() {
  std::lock_guard cacheLock(sCacheMutex);
  while (!sCachedAudioFrameBufferSps.empty()) {
    sCachedAudioFrameBufferSps.pop_back();
  }
}

}  // namespace Tamsel
