// The picture value that travels through the plug-in.
//
// A frame of the editor's playback (Sendro) starts as a wrapper around the editor's own buffer and
// is converted in place, once, into a pooled 1920x1080 BGRA picture; at that moment the editor's
// buffer is reported complete. A frame of the captured project window (Gui) holds its picture from
// the start. Copying a frame shares its picture (one more counted use) and never copies pixels.
//
// States:
//   default       kind Sendro, nothing held, not present (an empty slot, the target of Move)
//   Sendro, unconverted   the wrapper, no picture
//   Sendro, converted     the picture, no wrapper
//   Gui                   the picture
//
// A frame belongs to one thread at a time; threads hand frames on by Move or by copy.
#pragma once

#include <gst/gst.h>


#include "02-Frame/BufferedVideoFrame.h"
#include "02-Frame/SendroOriginalVideoFrameData-Avid.h"
#include "02-Frame/VideoFrameBuffer.h"
#include "02-Frame/VideoFrameBufferFuncs-Avid.h"

namespace Tamsel {

enum class VideoFrameKind : int {
  Sendro = 0,  // a picture of the editor's playback
  Gui = 1,     // a picture of the captured project window
};

class VideoFrame {
 public:
  VideoFrame() = default;
  // A frame on a BGRA picture, whose counted use it takes over. A Sendro frame made so is converted.
  VideoFrame(VideoFrameKind kind, BufferedVideoFrame bufferedVideoFrame);
  // An unconverted Sendro frame sharing the wrapper.
  explicit VideoFrame(SendroOriginalVideoFrame sendroOriginal);

  VideoFrame(const VideoFrame& source);
  VideoFrame(VideoFrame&& source) noexcept;
  VideoFrame& operator=(const VideoFrame&) = delete;
  // Exchanges the two frames (as Move).
  VideoFrame& operator=(VideoFrame&& source) noexcept;
  ~VideoFrame() = default;

  // Exchanges every member with `source`, which leaves holding what this frame held.
  void Move(VideoFrame&& source) noexcept;

  VideoFrameKind GetKind() const { return _kind; }
  bool IsConverted() const { return _converted != 0; }
  bool IsSendroRoleSingleFrame() const { return _singleFrame; }
  bool IsPresent() const;

  // The BGRA picture; the frame must hold one (Gui, or Sendro converted).
  const BufferedVideoFrame& GetBufferedVideoFrame() const;

  // Converts an unconverted Sendro frame in place and reports its host buffer complete; returns
  // whether the frame now holds a new picture. Any other frame is left alone (false).
  //
  // A frame whose host picture cannot be read, or whose wrapper another copy has already converted,
  // comes out empty (not present) with the host buffer reported complete exactly once: callers test
  // IsPresent before they hand the frame on.
  bool Unchecked_InPlaceConvertIfNeeded();

  // Marks a picture of the editor's single-frame playback. Not for Gui frames.
  void SetSendroRoleSingleFrame();

 private:
  VideoFrameKind _kind = VideoFrameKind::Sendro;
  int _converted = 0;
  SendroOriginalVideoFrame _sendroOriginalQe;
  BufferedVideoFrame _bufferedQe;
  bool _singleFrame = false;

  friend void RecycleVideoFrame(VideoFrame videoFrame);
};

// Gives up the frame's picture through RecycleBufferIfLastUser, so the last user returns it to the
// pool; a frame without a picture is simply dropped.
void RecycleVideoFrame(VideoFrame videoFrame);

// A new GstBuffer with a copy of the frame's BGRA bytes; the caller owns the reference.
GstBuffer* CreateGstBufferVpFromVideoFrame(const VideoFrame& videoFrame);

// A new GstBuffer on the frame's picture itself, read-only (an element that writes makes a copy of
// its own): no byte is copied. The buffer holds a copy of the frame, one more counted use of the
// picture, until GStreamer lets go of the last memory on it, and then recycles that copy
// (RecycleVideoFrame), so a picture whose last user was the pipeline goes back to its pool. The
// caller owns the reference.
GstBuffer* CreateGstBufferVpSharingVideoFrame(const VideoFrame& videoFrame);

// The picture sent while the editor's video is unavailable, made from the bundle resource
// "VideoUnavailable"."bgra" on first use. It keeps a use of its own forever, so it never enters the
// pool. Each call counts one more use, to be adopted by a BufferedVideoFrame.
VideoFrameBufferSp Provide_SendroVideoUnavailable_VideoFrameBuffer();
// The resource's bytes, exactly one 1920x1080 BGRA picture; any other size is a failed check (a
// broken bundle, like a missing resource).
std::vector<char> LoadVideoUnavailablePictureBytes();
VideoFrame Make_SendroVideoUnavailable_VideoFrame();

}  // namespace Tamsel
