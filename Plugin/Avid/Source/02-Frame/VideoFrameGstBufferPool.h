// Reused memory for the pictures that one pipeline receives.
//
// A picture pushed into a GStreamer pipeline needs bytes of its own: the frame's pooled buffer goes
// back to the plug-in's pool while the pipeline still holds the copy. Copying 8 MB into memory that
// was just allocated costs a page fault every 4 KB, several times the copy itself, and on a loaded
// machine those faults make the pushing thread late. The copies here go into blocks that are kept:
// a block returns here once the last GstMemory on it is gone (elements such as videorate share a
// picture's memory between buffers, so it is the memory that counts, not the buffer), pages and
// all, and the next copy lands in memory that is already mapped. The blocks grow to the number of
// pictures the pipeline holds at once, which its own queues bound; of those that come back, a few
// are kept for the next copies and the rest, what a stall piled up, are freed.
//
// One pool per pipeline (the video monitor pipeline): destroying it gives the idle blocks back to
// the system (MappedPages.h); a block still inside a pipeline goes back when that lets go of it.
// Any thread.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <memory>

#include "02-Frame/VideoFrame.h"

namespace Tamsel {

class VideoFrameGstBufferPool {
 public:
  // Blocks of `byteCount` bytes, the size of a 1920x1080 BGRA picture unless given.
  explicit VideoFrameGstBufferPool(size_t byteCount = size_t{4} * kOutputVideoSize.width * kOutputVideoSize.height);
  ~VideoFrameGstBufferPool();
  VideoFrameGstBufferPool(const VideoFrameGstBufferPool&) = delete;
  VideoFrameGstBufferPool& operator=(const VideoFrameGstBufferPool&) = delete;

  // As CreateGstBufferVpFromVideoFrame: a new reference to a buffer holding a copy of the frame's
  // BGRA bytes, owned by the caller. A picture of another size gets memory of its own.
  GstBuffer* CreateGstBufferVpFromVideoFrame(const VideoFrame& videoFrame);

  // Blocks kept for the next copies.
  size_t GetIdleBlockCount() const;

  struct Blocks;

 private:
  std::shared_ptr<Blocks> _blocksSp;
};

}  // namespace Tamsel
