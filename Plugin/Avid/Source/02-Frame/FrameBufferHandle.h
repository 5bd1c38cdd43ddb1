// The counting rules that BufferedVideoFrame and AudioFrame share. A non-empty handle stands for
// exactly one counted use of its buffer: copying a handle counts one more use, moving one hands its
// use on, destroying one gives it up. Only RecycleBufferIfLastUser returns the buffer to its pool,
// and only when that handle was the last user; a handle that is merely destroyed gives up its use
// and the memory goes with the last shared pointer.
//
// A handle belongs to one thread at a time; threads exchange copies, never a shared handle.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "01-Base1/Check.h"

namespace Tamsel {

// `Buffer` derives from FrameBufferUseCount. `kPerformWithPoolMutexLocked` runs a callback with its
// pool's mutex held; `kRecycle` puts a buffer whose use count is 0 into that pool, called with the
// pool mutex and the buffer's use-count mutex held.
template <typename Buffer, void (*kPerformWithPoolMutexLocked)(const std::function<void()>&),
          void (*kRecycle)(std::shared_ptr<Buffer>)>
class FrameBufferHandle {
 public:
  using BufferSp = std::shared_ptr<Buffer>;

  FrameBufferHandle() = default;
  // Adopts the use that the caller has already counted on the buffer.
  explicit FrameBufferHandle(BufferSp bufferSp) : _bufferSpQ(std::move(bufferSp)) { Check(_bufferSpQ); }

  FrameBufferHandle(const FrameBufferHandle& source) { Copy(source); }
  FrameBufferHandle(FrameBufferHandle&& source) noexcept : _bufferSpQ(std::move(source._bufferSpQ)) {}
  FrameBufferHandle& operator=(const FrameBufferHandle& source) {
    Copy(source);
    return *this;
  }
  FrameBufferHandle& operator=(FrameBufferHandle&& source) {
    Move(std::move(source));
    return *this;
  }
  ~FrameBufferHandle() { Unuse(); }

  void Copy(const FrameBufferHandle& source) {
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
    // The old buffer is not recycled even when its count fell to 0: only the producer that
    // recycles decides where a buffer may be reused.
    _bufferSpQ = source._bufferSpQ;
  }

  void Move(FrameBufferHandle&& source) {
    if (this == &source) {
      return;  // Giving up our use first would leave the count one short for the pointer we keep.
    }
    Unuse();
    _bufferSpQ = std::move(source._bufferSpQ);
    source._bufferSpQ.reset();
  }

  // Gives up this handle's use; when it was the last, the buffer goes back into the pool, or is
  // freed when the pool is full. The handle is empty afterwards either way.
  void RecycleBufferIfLastUser() {
    Check(_bufferSpQ);
    // Kept here so that the buffer outlives its mutex, which is unlocked before the pool mutex, and
    // so that a buffer the pool has no room for is freed only once the pool mutex is released.
    BufferSp bufferSp = std::move(_bufferSpQ);
    kPerformWithPoolMutexLocked([&bufferSp] {
      std::lock_guard useCountLock(bufferSp->GetUseCountMutex());
      bufferSp->UseCountMutexLocked_Unuse();
      if (bufferSp->UseCountMutexLocked_GetUseCount() == 0) {
        kRecycle(bufferSp);
      }
    });
  }

  const BufferSp& GetBufferSp() const { return _bufferSpQ; }
  Buffer& GetBuffer() const {
    Check(_bufferSpQ);
    return *_bufferSpQ;
  }

 private:
  void Unuse() {
    if (_bufferSpQ) {
      {
        std::lock_guard useCountLock(_bufferSpQ->GetUseCountMutex());
        _bufferSpQ->UseCountMutexLocked_Unuse();
      }
      _bufferSpQ.reset();
    }
  }

  BufferSp _bufferSpQ;
};

}  // namespace Tamsel
