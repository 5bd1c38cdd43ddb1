#include "02-Frame/AudioFrame.h"

#include <utility>

#include "01-Base1/Check.h"

namespace Tamsel {

AudioFrame::AudioFrame(AudioFrameBufferSp bufferSp) : _bufferSpQ(std::move(bufferSp)) { Check(_bufferSpQ); }

AudioFrame::AudioFrame(const AudioFrame& source) { Copy(source); }

AudioFrame::AudioFrame(AudioFrame&& source) noexcept : _bufferSpQ(std::move(source._bufferSpQ)) {}

AudioFrame& AudioFrame::operator=(const AudioFrame& source) {
  Copy(source);
  return *this;
}

AudioFrame& AudioFrame::operator=(AudioFrame&& source) {
  Move(std::move(source));
  return *this;
}

AudioFrame::~AudioFrame() { Unuse(); }

void AudioFrame::Copy(const AudioFrame& source) {
  if (_bufferSpQ == source._bufferSpQ) {
    return;  // Same block (or both empty, or a copy onto itself): the count is already right.
  }
  if (_bufferSpQ && source._bufferSpQ) {
    std::scoped_lock useCountLocks(source._bufferSpQ->GetUseCountMutex(), _bufferSpQ->GetUseCountMutex());
    source._bufferSpQ->UseCountMutexLocked_Use();
    _bufferSpQ->UseCountMutexLocked_Unuse();
  } else if (_bufferSpQ) {
    std::lock_guard useCountLock(_bufferSpQ->GetUseCountMutex());
    _bufferSpQ->UseCountMutexLocked_Unuse();
  } else {
    std::lock_guard useCountLock(source._bufferSpQ->GetUseCountMutex());
    source._bufferSpQ->UseCountMutexLocked_Use();
  }
  _bufferSpQ = source._bufferSpQ;
}

void AudioFrame::Move(AudioFrame&& source) {
  if (this == &source) {
    return;  // Giving up our use first would leave the count one short for the pointer we keep.
  }
  Unuse();
  _bufferSpQ = std::move(source._bufferSpQ);
  source._bufferSpQ.reset();
}

void AudioFrame::RecycleBufferIfLastUser() {
  Check(_bufferSpQ);
  // Kept here so that the block outlives its mutex, which is unlocked before the pool mutex.
  AudioFrameBufferSp bufferSp = std::move(_bufferSpQ);
  PerformWith_AudioFrameBufferCacheMutex_Locked([&bufferSp] {
    std::lock_guard useCountLock(bufferSp->GetUseCountMutex());
    bufferSp->UseCountMutexLocked_Unuse();
    if (bufferSp->UseCountMutexLocked_GetUseCount() == 0) {
      AudioFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleAudioFrameBufferSp(bufferSp);
    }
  });
}

AudioFrameBuffer& AudioFrame::GetBuffer() const {
  Check(_bufferSpQ);
  return *_bufferSpQ;
}

void AudioFrame::Unuse() {
  if (_bufferSpQ) {
    {
      std::lock_guard useCountLock(_bufferSpQ->GetUseCountMutex());
      _bufferSpQ->UseCountMutexLocked_Unuse();
    }
    _bufferSpQ.reset();
  }
}

}  // namespace Tamsel
