// The use count that pictures and audio blocks carry besides their shared pointer: the number of
// handles (BufferedVideoFrame, AudioFrame) that still need the contents. It is read and changed only
// under the buffer's own use-count mutex.
#pragma once

#include <mutex>

#include "01-Base1/Check.h"

namespace Tamsel {

class FrameBufferUseCount {
 public:
  FrameBufferUseCount(const FrameBufferUseCount&) = delete;
  FrameBufferUseCount& operator=(const FrameBufferUseCount&) = delete;

  std::mutex& GetUseCountMutex() { return _useCountMutex; }
  int UseCountMutexLocked_GetUseCount() const { return _useCount; }
  void UseCountMutexLocked_Use() { ++_useCount; }
  void UseCountMutexLocked_Unuse() {
    Check(_useCount > 0);
    --_useCount;
  }

 protected:
  // A new buffer is in use once, by whoever asked for it.
  FrameBufferUseCount() = default;
  ~FrameBufferUseCount() = default;

 private:
  int _useCount = 1;
  std::mutex _useCountMutex;
};

}  // namespace Tamsel
