#include "02-Frame/BufferedVideoFrame.h"

#include <utility>

#include "01-Base1/Check.h"

namespace Tamsel {

namespace {

// Lets the standard lock guards hold the picture pool mutex.
struct VideoFrameBufferCacheLockable {
  void lock() { Lock_VideoFrameBufferCacheMutex(); }
  void unlock() { Unlock_VideoFrameBufferCacheMutex(); }
};

}  // namespace

BufferedVideoFrame::BufferedVideoFrame(VideoFrameBufferSp bufferSp) : _bufferSpQ(std::move(bufferSp)) {
  Check(_bufferSpQ);
}

BufferedVideoFrame::BufferedVideoFrame(const BufferedVideoFrame& source) { Copy(source); }

BufferedVideoFrame::BufferedVideoFrame(BufferedVideoFrame&& source) noexcept
    : _bufferSpQ(std::move(source._bufferSpQ)) {}

BufferedVideoFrame& BufferedVideoFrame::operator=(const BufferedVideoFrame& source) {
  Copy(source);
  return *this;
}

BufferedVideoFrame& BufferedVideoFrame::operator=(BufferedVideoFrame&& source) {
  Move(std::move(source));
  return *this;
}

BufferedVideoFrame::~BufferedVideoFrame() { Unuse(); }

void BufferedVideoFrame::Copy(const BufferedVideoFrame& source) {
  if (_bufferSpQ == source._bufferSpQ) {
    return;  // Same buffer (or both empty, or a copy onto itself): the count is already right.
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
  // The old buffer is not recycled even when its count fell to 0: only the producer that recycles
  // decides where a buffer may be reused.
  _bufferSpQ = source._bufferSpQ;
}

void BufferedVideoFrame::Move(BufferedVideoFrame&& source) {
  if (this == &source) {
    return;  // Giving up our use first would leave the count one short for the pointer we keep.
  }
  Unuse();
  _bufferSpQ = std::move(source._bufferSpQ);
  source._bufferSpQ.reset();
}

void BufferedVideoFrame::RecycleBufferIfLastUser() {
  Check(_bufferSpQ);
  // Declared before the locks so that the buffer outlives them; released in reverse order.
  VideoFrameBufferSp bufferSp = std::move(_bufferSpQ);
  VideoFrameBufferCacheLockable cacheMutex;
  std::lock_guard cacheLock(cacheMutex);
  std::lock_guard useCountLock(bufferSp->GetUseCountMutex());
  bufferSp->UseCountMutexLocked_Unuse();
  if (bufferSp->UseCountMutexLocked_GetUseCount() == 0) {
    VideoFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleVideoFrameBufferSp(bufferSp);
  }
}

VideoFrameBuffer& BufferedVideoFrame::GetBuffer() const {
  Check(_bufferSpQ);
  return *_bufferSpQ;
}

void BufferedVideoFrame::Unuse() {
  if (_bufferSpQ) {
    {
      std::lock_guard useCountLock(_bufferSpQ->GetUseCountMutex());
      _bufferSpQ->UseCountMutexLocked_Unuse();
    }
    _bufferSpQ.reset();
  }
}

}  // namespace Tamsel
