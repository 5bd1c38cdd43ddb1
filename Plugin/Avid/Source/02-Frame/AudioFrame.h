// A handle on a pooled audio block, with the counting rules of BufferedVideoFrame (see
// FrameBufferHandle.h): a non-empty handle stands for one counted use; only RecycleBufferIfLastUser
// returns the block to its pool.
#pragma once

#include "02-Frame/AudioFrameBuffer.h"
#include "02-Frame/FrameBufferHandle.h"

namespace Tamsel {

class AudioFrame
    : public FrameBufferHandle<AudioFrameBuffer, PerformWith_AudioFrameBufferCacheMutex_Locked,
                               AudioFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleAudioFrameBufferSp> {
 public:
  using FrameBufferHandle::FrameBufferHandle;

  bool IsPresent() const { return static_cast<bool>(GetBufferSp()); }
};

}  // namespace Tamsel
