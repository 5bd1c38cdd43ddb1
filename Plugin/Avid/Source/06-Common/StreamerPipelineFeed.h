// What the streamer pushes into its send pipeline for every merged frame: one picture and one block
// of audio, each with a copy of its own and stamped on the stream's time line.
//
// Both are stamped on one base, the pipeline's running time at the first push, and by the audio's
// sample count from there: the muxer emits exactly one frame period of audio with every picture, so
// the samples pushed before a picture are its slot on the muxer's grid. A picture pushed late (a
// busy machine holds the merge thread up, and it catches up back to back) keeps its own slot
// instead of sharing the moment of its push with the pictures after it, and it stays paired with
// its audio, whatever the frame rate.
//
// Pictures go into the pipeline as they are, with a counted use until the pipeline lets go
// (CreateGstBufferVpSharingVideoFrame): the push copies no pixels, so it holds the merge thread for
// a few microseconds, where an 8 MB copy took a millisecond and, on a busy machine, was cut short
// by other threads for many more. Not thread-safe: the streamer calls it under its pipeline mutex.
#pragma once

#include <gst/gst.h>

#include <cstdint>

#include "02-Frame/AudioFrame.h"
#include "02-Frame/VideoFrame.h"
#include "06-Common/StreamerPipeline.h"

namespace Tamsel::StreamerNs {

class PipelineFeed {
 public:
  // `pipeline` must outlive the feed.
  explicit PipelineFeed(Pipeline& pipeline);
  PipelineFeed(const PipelineFeed&) = delete;
  PipelineFeed& operator=(const PipelineFeed&) = delete;

  // Pushes the picture and its audio into the app sources, which never block. Pushes nothing and
  // answers false while the pipeline has no running time yet (it is not playing).
  bool PushFrame(const VideoFrame& videoFrame, const AudioFrame& audioFrame);

 private:
  Pipeline& _pipeline;
  GstClockTime _timestampBase = GST_CLOCK_TIME_NONE;
  int64_t _audioSamplesPushed = 0;
};

}  // namespace Tamsel::StreamerNs
