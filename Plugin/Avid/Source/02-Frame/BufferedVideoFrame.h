// A handle on a pooled picture. A non-empty handle stands for exactly one counted use of its
// buffer: copying a handle counts one more use, moving one hands its use on, destroying one gives it
// up. Only RecycleBufferIfLastUser returns the buffer to its pool.
//
// A handle belongs to one thread at a time; threads exchange copies, never a shared handle.
#pragma once

#include "02-Frame/VideoFrameBuffer.h"

namespace Tamsel {

class BufferedVideoFrame {
 public:
  BufferedVideoFrame() = default;
  // Adopts the use that the caller has already counted on the buffer.
  explicit BufferedVideoFrame(VideoFrameBufferSp bufferSp);

  BufferedVideoFrame(const BufferedVideoFrame& source);
  BufferedVideoFrame(BufferedVideoFrame&& source) noexcept;
  BufferedVideoFrame& operator=(const BufferedVideoFrame& source);
  BufferedVideoFrame& operator=(BufferedVideoFrame&& source);
  ~BufferedVideoFrame();

  void Copy(const BufferedVideoFrame& source);
  void Move(BufferedVideoFrame&& source);

  // Gives up this handle's use; when it was the last, the buffer goes back into the pool. The handle
  // is empty afterwards either way.
  void RecycleBufferIfLastUser();

  bool IsEmpty() const { return !_bufferSpQ; }
  const VideoFrameBufferSp& GetBufferSp() const { return _bufferSpQ; }
  VideoFrameBuffer& GetBuffer() const;

 private:
  void Unuse();

  VideoFrameBufferSp _bufferSpQ;
};

}  // namespace Tamsel
