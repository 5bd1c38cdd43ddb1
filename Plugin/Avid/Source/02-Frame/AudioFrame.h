// A handle on a pooled audio block, with the counting rules of BufferedVideoFrame: a non-empty
// handle stands for one counted use; only RecycleBufferIfLastUser returns the block to its pool.
#pragma once

#include "02-Frame/AudioFrameBuffer.h"

namespace Tamsel {

class AudioFrame {
 public:
  AudioFrame() = default;
  // Adopts the use that the caller has already counted on the block.
  explicit AudioFrame(AudioFrameBufferSp bufferSp);

  AudioFrame(const AudioFrame& source);
  AudioFrame(AudioFrame&& source) noexcept;
  AudioFrame& operator=(const AudioFrame& source);
  AudioFrame& operator=(AudioFrame&& source);
  ~AudioFrame();

  void Copy(const AudioFrame& source);
  void Move(AudioFrame&& source);

  // Gives up this handle's use; when it was the last, the block goes back into the pool. The handle
  // is empty afterwards either way.
  void RecycleBufferIfLastUser();

  bool IsPresent() const { return static_cast<bool>(_bufferSpQ); }
  const AudioFrameBufferSp& GetBufferSp() const { return _bufferSpQ; }
  AudioFrameBuffer& GetBuffer() const;

 private:
  void Unuse();

  AudioFrameBufferSp _bufferSpQ;
};

}  // namespace Tamsel
