#include "02-Frame/VideoFrameGstBufferPool.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "01-Base1/Check.h"
#include "01-Base1/MappedPages.h"

namespace Tamsel {

namespace {

// A streaming pipeline holds a handful of pictures while it keeps up; the blocks that a stall
// piled up in its queues (up to a second of pictures) are freed once it has caught up.
constexpr size_t kMaxIdleBlockCount = 8;

}  // namespace

// The idle blocks, shared with every block that is out: it comes back here when its memory goes.
// Blocks are pages of their own (page-aligned, so rows start on cache lines, which the converters
// downstream read fastest), and a block freed goes back to the system.
struct VideoFrameGstBufferPool::Blocks {
  explicit Blocks(size_t count) : byteCount(count) {}
  ~Blocks() {
    for (void* block : idle) UnmapPages(block, byteCount);
  }

  void* Take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        void* block = idle.back();
        idle.pop_back();
        return block;
      }
    }
    return MapPages(byteCount);
  }

  void GiveBack(void* block) {
    {
      std::lock_guard lock(mutex);
      if (!closed && idle.size() < kMaxIdleBlockCount) {
        idle.push_back(block);
        return;
      }
    }
    UnmapPages(block, byteCount);
  }

  const size_t byteCount;
  std::mutex mutex;
  std::vector<void*> idle;  // under mutex
  bool closed = false;      // under mutex: the pool is gone, blocks that come back are freed
};

namespace {

// What a block that is out holds: the block, and the way back.
struct LentBlock {
  std::shared_ptr<VideoFrameGstBufferPool::Blocks> blocksSp;
  void* block;
};

void StaticGiveBack(gpointer lentVp) {
  auto* lent = static_cast<LentBlock*>(lentVp);
  lent->blocksSp->GiveBack(lent->block);
  delete lent;
}

}  // namespace

VideoFrameGstBufferPool::VideoFrameGstBufferPool(size_t byteCount)
    : _blocksSp(std::make_shared<Blocks>(byteCount)) {}

VideoFrameGstBufferPool::~VideoFrameGstBufferPool() {
  std::lock_guard lock(_blocksSp->mutex);
  _blocksSp->closed = true;
  for (void* block : _blocksSp->idle) UnmapPages(block, _blocksSp->byteCount);
  _blocksSp->idle.clear();
}

size_t VideoFrameGstBufferPool::GetIdleBlockCount() const {
  std::lock_guard lock(_blocksSp->mutex);
  return _blocksSp->idle.size();
}

GstBuffer* VideoFrameGstBufferPool::CreateGstBufferVpFromVideoFrame(const VideoFrame& videoFrame) {
  const VideoFrameBuffer& picture = videoFrame.GetBufferedVideoFrame().GetBuffer();
  const size_t byteCount = _blocksSp->byteCount;
  if (picture.GetByteCount() != byteCount) return Tamsel::CreateGstBufferVpFromVideoFrame(videoFrame);
  void* block = _blocksSp->Take();
  std::memcpy(block, picture.GetBytes(), byteCount);
  GstBuffer* buffer = gst_buffer_new_wrapped_full(static_cast<GstMemoryFlags>(0), block, byteCount, 0, byteCount,
                                                  new LentBlock{_blocksSp, block}, &StaticGiveBack);
  Check(buffer);
  return buffer;
}

}  // namespace Tamsel
