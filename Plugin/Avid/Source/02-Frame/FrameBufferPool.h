// The process-wide pool behind ProvideVideoFrameBufferSp and ProvideAudioFrameBufferSp: buffers
// whose use count fell to 0 wait here to be handed out again with their old contents, up to a
// number of idle buffers the pool is made with; one that comes back to a full pool is freed.
//
// Lock order: the pool mutex before a buffer's use-count mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "01-Base1/Check.h"

namespace Tamsel {

// `Buffer` derives from FrameBufferUseCount, is default-constructible and has SetDebugId.
template <typename Buffer>
class FrameBufferPool {
 public:
  using BufferSp = std::shared_ptr<Buffer>;

  // Keeps at most `maxIdleCount` buffers; without a bound, as many as were given back.
  explicit FrameBufferPool(size_t maxIdleCount = std::numeric_limits<size_t>::max())
      : _maxIdleCount(maxIdleCount) {}

  // A buffer with use count 1 and `debugId`: the most recently recycled one, or a new empty one.
  BufferSp Provide(int64_t debugId) {
    std::unique_lock lock(_mutex);
    if (_bufferSps.empty()) {
      lock.unlock();
      auto bufferSp = std::make_shared<Buffer>();
      bufferSp->SetDebugId(debugId);
      return bufferSp;
    }

    // Last in, first out: the most recently used memory is the most likely to be warm.
    BufferSp bufferSp = std::move(_bufferSps.back());
    _bufferSps.pop_back();
    Check(bufferSp);
    {
      std::lock_guard useCountLock(bufferSp->GetUseCountMutex());
      Check(bufferSp->UseCountMutexLocked_GetUseCount() == 0);
      bufferSp->UseCountMutexLocked_Use();
    }
    bufferSp->SetDebugId(debugId);
    return bufferSp;
  }

  std::mutex& GetMutex() { return _mutex; }

  // Runs `callback` with the pool mutex held; the mutex is released also when the callback throws.
  void PerformWithMutexLocked(const std::function<void()>& callback) {
    Check(callback);
    std::lock_guard lock(_mutex);
    callback();
  }

  // The caller holds the pool mutex and has checked that the buffer is no longer in use. A full
  // pool keeps nothing: the buffer goes with the caller's last shared pointer, which a handle
  // (FrameBufferHandle.h) drops only after it has released the pool mutex, so that freeing a
  // picture's pages holds up no other thread's take.
  void MutexLocked_Add(BufferSp bufferSp) {
    if (_bufferSps.size() >= _maxIdleCount) return;
    _bufferSps.push_back(std::move(bufferSp));
  }

  // Frees every pooled buffer that nothing else holds.
  void Clear() {
    std::lock_guard lock(_mutex);
    while (!_bufferSps.empty()) {
      _bufferSps.pop_back();
    }
  }

 private:
  const size_t _maxIdleCount;
  // Every entry has use count 0 and is referenced only from here.
  std::vector<BufferSp> _bufferSps;
  std::mutex _mutex;
};

}  // namespace Tamsel
