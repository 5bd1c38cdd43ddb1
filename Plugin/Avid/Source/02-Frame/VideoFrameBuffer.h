// One BGRA picture and the process-wide pool that recycles pictures.
//
// A picture is always owned through std::shared_ptr. Besides the shared pointer, which keeps the
// memory alive, it carries a use count of its own: the number of BufferedVideoFrame handles that
// still need its contents. Only a handle's RecycleBufferIfLastUser puts a picture back into the pool,
// and only when that handle was the last user; a handle that is merely destroyed gives up its use and
// the memory goes with the last shared pointer.
//
// The bytes live in pages of their own (MappedPages.h), so a picture that is freed goes back to the
// system at once.
//
// Lock order: the pool mutex before a buffer's use-count mutex. No other lock is taken while either
// is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "02-Frame/FrameBufferUseCount.h"
#include "01-Base1/MappedPages.h"

namespace Tamsel {

// A picture size in pixels.
struct VideoSize {
  int width = 0;
  int height = 0;

  friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

inline bool IsVideoSizeValid(VideoSize size) { return size.width > 0 && size.height > 0; }

// The first call returns 1, then 2, 3, ... Thread-safe without a lock.
int64_t GenerateVideoFrameDebugId();

class VideoFrameBuffer : public FrameBufferUseCount {
 public:
  // An empty buffer with use count 1, as the pool makes them.
  VideoFrameBuffer() = default;
  // A filled picture with use count 1 (the video-unavailable picture; the pool makes empty ones).
  VideoFrameBuffer(std::vector<char> bytes, VideoSize size);

  const char* GetBytes() const;
  char* GetMutableBytes();
  size_t GetByteCount() const;

  // Resizes the bytes (new bytes are zero, old ones up to the new length stay) and sets the size.
  // Producers call it before they fill a pooled buffer; the contents are theirs to overwrite.
  void Set2(size_t byteCount, VideoSize size);

  VideoSize GetSize() const { return _size; }
  int64_t GetDebugId() const { return _debugId; }
  void SetDebugId(int64_t debugId) { _debugId = debugId; }

 private:
  std::vector<char, MappedPageAllocator<char>> _bytes;
  VideoSize _size;
  int64_t _debugId = 0;
};

using VideoFrameBufferSp = std::shared_ptr<VideoFrameBuffer>;

// Hands out a buffer with use count 1: the most recently recycled one (with its old contents), or a
// new empty one. The buffer gets `debugId`, or a new id when none is given.
VideoFrameBufferSp ProvideVideoFrameBufferSp(std::optional<int64_t> debugId = std::nullopt);

// Puts a buffer whose use count is 0 into the pool. The caller holds the pool mutex and the buffer's
// use-count mutex.
void VideoFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleVideoFrameBufferSp(
    VideoFrameBufferSp videoFrameBufferSp);

void Lock_VideoFrameBufferCacheMutex();
void Unlock_VideoFrameBufferCacheMutex();
// Runs `callback` with the pool mutex held; the mutex is released also when the callback throws.
void PerformWith_VideoFrameBufferCacheMutex_Locked(const std::function<void()>& callback);

// Frees every pooled picture, then the pool of intermediate conversion buffers.
void ClearVideoFrameBufferCache();

}  // namespace Tamsel
