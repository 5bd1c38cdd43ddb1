// One BGRA picture and the process-wide pool that recycles pictures.
//
// A picture is always owned through std::shared_ptr. Besides the shared pointer, which keeps the
// memory alive, it carries a use count of its own: the number of BufferedVideoFrame handles that
// still need its contents. Only a handle's RecycleBufferIfLastUser puts a picture back into the pool,
// and only when that handle was the last user; a handle that is merely destroyed gives up its use and
// the memory goes with the last shared pointer.
//
// The bytes live in pages of their own (MappedPages.h), so a picture that is freed goes back to the
// system at once. The pool keeps no more idle pictures than the playback path holds at once
// (kMaxIdleVideoFrameBufferCount): what a stall piled up beyond that, say half a second of
// pictures in the send pipeline, is freed as it comes back, where an unbounded pool kept it until
// the editor released the device.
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

// The idle pictures the pool keeps. While the playback path keeps up it holds about 4 pictures at
// once: the one the host's thread converts, and the 3 newest, which the monitor (at most 2 waiting
// and 1 shown) shares with the muxer's queue and fallback and with the send pipeline's app source,
// which each let a picture go within a frame or two. 4 is also the editor's preload (3 pictures,
// handed on together at each start of playback) and the picture after it, so that a start of
// playback finds its pictures here. In openio-host without a display, playing and streaming on a
// quiet machine, the pool held 4 idle pictures at every take and made none after the first frames.
inline constexpr size_t kMaxIdleVideoFrameBufferCount = 4;

// Hands out a buffer with use count 1: the most recently recycled one (with its old contents), or a
// new empty one. The buffer gets `debugId`, or a new id when none is given.
VideoFrameBufferSp ProvideVideoFrameBufferSp(std::optional<int64_t> debugId = std::nullopt);

// Puts a buffer whose use count is 0 into the pool, unless the pool holds
// kMaxIdleVideoFrameBufferCount already: then the caller's last shared pointer frees it. The caller
// holds the pool mutex and the buffer's use-count mutex.
void VideoFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleVideoFrameBufferSp(
    VideoFrameBufferSp videoFrameBufferSp);

void Lock_VideoFrameBufferCacheMutex();
void Unlock_VideoFrameBufferCacheMutex();
// Runs `callback` with the pool mutex held; the mutex is released also when the callback throws.
void PerformWith_VideoFrameBufferCacheMutex_Locked(const std::function<void()>& callback);

// Frees every pooled picture, then the pool of intermediate conversion buffers.
void ClearVideoFrameBufferCache();

}  // namespace Tamsel
