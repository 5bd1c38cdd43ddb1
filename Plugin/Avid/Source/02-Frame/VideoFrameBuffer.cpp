/*
 * Keeps finished pictures for reuse: a producer takes a buffer from the shared pool, sizes it with
 * Set2 and fills it, and the last user's recycling brings it back with its use count at 0.
 */
#include "02-Frame/VideoFrameBuffer.h"

#include <atomic>

#include "01-Base1/Check.h"
#include "02-Frame/FrameBufferPool.h"
#include "02-Frame/VideoFrameBufferFuncs-Avid.h"

namespace Tamsel {

namespace {

// Starting at 1 keeps generated ids apart from the 0 that a new buffer carries.
std::atomic<int64_t> sAtomicNextVideoFrameDebugId{1};

FrameBufferPool<VideoFrameBuffer> sPool(kMaxIdleVideoFrameBufferCount);

}  // namespace

int64_t GenerateVideoFrameDebugId() { return sAtomicNextVideoFrameDebugId.fetch_add(1); }

// The two vectors use different allocators, so the bytes are copied into mapped pages, not moved.
VideoFrameBuffer::VideoFrameBuffer(std::vector<char> bytes, VideoSize size)
    : _bytes(bytes.begin(), bytes.end()), _size(size) {
  Check(!_bytes.empty());
  Check(IsVideoSizeValid(size));
}

const char* VideoFrameBuffer::GetBytes() const {
  Check(!_bytes.empty());
  return _bytes.data();
}

char* VideoFrameBuffer::GetMutableBytes() {
  Check(!_bytes.empty());
  return _bytes.data();
}

size_t VideoFrameBuffer::GetByteCount() const {
  Check(!_bytes.empty());
  return _bytes.size();
}

void VideoFrameBuffer::Set2(size_t byteCount, VideoSize size) {
  Check(byteCount > 0);
  Check(IsVideoSizeValid(size));
  // A recycled 1920x1080 picture already has 1920 * 4 * 1080 = 8294400 bytes, so this resize
  // neither reallocates nor clears it.
  _bytes.resize(byteCount);
  _size = size;
}

VideoFrameBufferSp ProvideVideoFrameBufferSp(std::optional<int64_t> debugId) {
  // An id passed in leaves the counter untouched.
  return sPool.Provide(debugId ? *debugId : GenerateVideoFrameDebugId());
}

void VideoFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleVideoFrameBufferSp(
    VideoFrameBufferSp videoFrameBufferSp) {
  Check(videoFrameBufferSp);
  Check(videoFrameBufferSp->UseCountMutexLocked_GetUseCount() == 0);
  sPool.MutexLocked_Add(std::move(videoFrameBufferSp));
}

void Lock_VideoFrameBufferCacheMutex() { sPool.GetMutex().lock(); }

void Unlock_VideoFrameBufferCacheMutex() { sPool.GetMutex().unlock(); }

void PerformWith_VideoFrameBufferCacheMutex_Locked(const std::function<void()>& callback) {
  sPool.PerformWithMutexLocked(callback);
}

void ClearVideoFrameBufferCache() {
  // Pictures still in use are not in the pool and stay valid.
  sPool.Clear();
  ClearIntermediateVideoFrameBufferCache();
}

}  // namespace Tamsel
