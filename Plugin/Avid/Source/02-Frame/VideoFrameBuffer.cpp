#include "02-Frame/VideoFrameBuffer.h"

#include <atomic>

#include "01-Base1/Check.h"
#include "02-Frame/VideoFrameBufferFuncs-Avid.h"

namespace Tamsel {

namespace {

std::atomic<int64_t> sAtomicNextVideoFrameDebugId{1};

// Every entry has use count 0 and is referenced only from here.
std::vector<VideoFrameBufferSp> sCachedVideoFrameBufferSps;
std::mutex sCacheMutex;

}  // namespace

int64_t GenerateVideoFrameDebugId() { return sAtomicNextVideoFrameDebugId.fetch_add(1); }

VideoFrameBuffer::VideoFrameBuffer(std::vector<char> bytes, VideoSize size)
    : _bytes(std::move(bytes)), _size(size) {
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
  _bytes.resize(byteCount);
  _size = size;
}

void VideoFrameBuffer::UseCountMutexLocked_Unuse() {
  Check(_useCount > 0);
  --_useCount;
}

VideoFrameBufferSp ProvideVideoFrameBufferSp(std::optional<int64_t> debugId) {
  const int64_t id = debugId ? *debugId : GenerateVideoFrameDebugId();

  std::unique_lock cacheLock(sCacheMutex);
  if (sCachedVideoFrameBufferSps.empty()) {
    cacheLock.unlock();
    auto videoFrameBufferSp = std::make_shared<VideoFrameBuffer>();
    videoFrameBufferSp->SetDebugId(id);
    return videoFrameBufferSp;
  }

  // Last in, first out: the most recently used memory is the most likely to be warm.
  VideoFrameBufferSp videoFrameBufferSp = std::move(sCachedVideoFrameBufferSps.back());
  sCachedVideoFrameBufferSps.pop_back();
  Check(videoFrameBufferSp);
  {
    std::lock_guard useCountLock(videoFrameBufferSp->GetUseCountMutex());
    Check(videoFrameBufferSp->UseCountMutexLocked_GetUseCount() == 0);
    videoFrameBufferSp->UseCountMutexLocked_Use();
  }
  videoFrameBufferSp->SetDebugId(id);
  return videoFrameBufferSp;
}

void VideoFrameBufferCacheMutexLocked_UseCountMutexLocked_RecycleVideoFrameBufferSp(
    VideoFrameBufferSp videoFrameBufferSp) {
  Check(videoFrameBufferSp);
  Check(videoFrameBufferSp->UseCountMutexLocked_GetUseCount() == 0);
  sCachedVideoFrameBufferSps.push_back(std::move(videoFrameBufferSp));
}

void Lock_VideoFrameBufferCacheMutex() { sCacheMutex.lock(); }

void Unlock_VideoFrameBufferCacheMutex() { sCacheMutex.unlock(); }

void ClearVideoFrameBufferCache() {
  {
    std::lock_guard cacheLock(sCacheMutex);
    while (!sCachedVideoFrameBufferSps.empty()) {
      sCachedVideoFrameBufferSps.pop_back();
    }
  }
  ClearIntermediateVideoFrameBufferCache();
}

}  // namespace Tamsel
