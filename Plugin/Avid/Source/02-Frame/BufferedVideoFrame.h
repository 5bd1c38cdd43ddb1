// A handle on a pooled picture. A non-empty handle stands for exactly one counted use of its
// buffer: copying a handle counts one more use, moving one hands its use on, destroying one gives it
// up. Only RecycleBufferIfLastUser returns the buffer to its pool (see FrameBufferHandle.h).
//
// A handle belongs to one thread at a time; threads exchange copies, never a shared handle.
#pragma once

#include "02-Frame/FrameBufferHandle.h"
#include "02-Frame/VideoFrameBuffer.h"

namespace Tamsel {

class BufferedVideoFrame
    : public FrameBufferHandle<VideoFrameBuffer, PerformWith_VideoFrameBufferCacheMutex_Locked,
                               VideoFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleVideoFrameBufferSp> {
 public:
  using FrameBufferHandle::FrameBufferHandle;

  bool IsEmpty() const { return !GetBufferSp(); }
};

}  // namespace Tamsel
