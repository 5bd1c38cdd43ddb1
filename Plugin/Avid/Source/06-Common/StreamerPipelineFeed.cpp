/*
 * Turns each merged frame into two GStreamer buffers with the same start and duration, one for
 * each app source. The time comes from a base taken once plus a running count of samples per
 * channel, so neither depends on when a push happens.
 */
#include "06-Common/StreamerPipelineFeed.h"

#include <gst/app/gstappsrc.h>

#include <vector>

#include "01-Base1/Check.h"

namespace Tamsel::StreamerNs {

namespace {

constexpr int kAudioRate = 48000;

GstClockTime SamplesToTime(int64_t samples) {
  return gst_util_uint64_scale(static_cast<guint64>(samples), GST_SECOND, kAudioRate);
}

}  // namespace

PipelineFeed::PipelineFeed(Pipeline& pipeline) : _pipeline(pipeline) {}

bool PipelineFeed::PushFrame(const VideoFrame& videoFrame, const AudioFrame& audioFrame) {
  if (_timestampBase == GST_CLOCK_TIME_NONE) {
    GstClockTime runningTime = gst_element_get_current_running_time(GST_ELEMENT(_pipeline.GetGstPipeline()));
    // Returning before the count moves means a refused frame leaves no gap in the time line.
    if (runningTime == GST_CLOCK_TIME_NONE) return false;
    _timestampBase = runningTime;
  }
  Check(videoFrame.IsPresent());
  Check(audioFrame.IsPresent());
  const AudioFrameBuffer& audio = audioFrame.GetBuffer();
  const int64_t channelSamples = audio.GetChannelSampleCount();
  const GstClockTime slotStart = _timestampBase + SamplesToTime(_audioSamplesPushed);
  // Subtracting two rounded-down positions makes slots meet exactly: with 800 samples each, the
  // first lasts 16666666 ns and the second 33333333 - 16666666 = 16666667 ns.
  const GstClockTime slotDuration = SamplesToTime(_audioSamplesPushed + channelSamples) - SamplesToTime(_audioSamplesPushed);
  _audioSamplesPushed += channelSamples;

  GstBuffer* videoBuffer = CreateGstBufferVpSharingVideoFrame(videoFrame);
  GST_BUFFER_PTS(videoBuffer) = slotStart;
  GST_BUFFER_DTS(videoBuffer) = slotStart;
  GST_BUFFER_DURATION(videoBuffer) = slotDuration;
  // The push takes over the buffer's reference, so all stamps must be set before it.
  gst_app_src_push_buffer(GST_APP_SRC(_pipeline.GetVideoSource()), videoBuffer);

  const std::vector<float>& samples = audio.GetSamples();
  // Copied, so the caller may recycle its samples once this returns.
  GstBuffer* audioBuffer = gst_buffer_new_memdup(samples.data(), samples.size() * sizeof(float));
  Check(audioBuffer);
  GST_BUFFER_PTS(audioBuffer) = slotStart;
  GST_BUFFER_DURATION(audioBuffer) = slotDuration;
  gst_app_src_push_buffer(GST_APP_SRC(_pipeline.GetAudioSource()), audioBuffer);
  return true;
}

}  // namespace Tamsel::StreamerNs
