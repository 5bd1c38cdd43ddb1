// The send pipeline: raw 1920x1080 BGRA pictures and 48 kHz stereo float audio go in through two app
// sources, H.264 comes out muxed (MPEG-TS over SRT, FLV over RTMP, with AAC) or as RTP (H.264 and
// Opus) to a WHIP endpoint, optionally as three simulcast layers.
//
//   appsrc ! capsfilter ! videoconvertscale ! capsfilter ! queue ! videorate ! videoconvertscale !
//     capsfilter ! <h264 encoder> ! capsfilter ! h264parse ! identity ! mpegtsmux ! srtsink
//                                                                    (SRT; flvmux ! rtmp2sink for RTMP)
//   appsrc ! capsfilter ! queue ! audioresample ! capsfilter ! audioconvert ! capsfilter ! volume !
//     voaacenc ! capsfilter ! aacparse ! mux.
//
// The object builds and links everything in its constructor and owns no thread and no lock: the
// streamer creates it, drives its state, watches its bus, pushes into it and destroys it, always
// under its own pipeline mutex.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>
#include <string_view>

#include "05-Base3/StreamKeyHelpers.h"
#include "06-Common/StreamDestination.h"
#include "Settings/VideoEncoderKind.h"

namespace Tamsel::StreamerNs {

enum class EffectiveVideoEncoderKind : int {
  // The system's H.264 encoder: "vtenc_h264_hw" where the registry has it, x264 otherwise.
  H264Hardware = 0,
};

enum class PipelineKind : int { Mux = 0, Rtp = 1 };
enum class MuxPipelineKind : int { Flv = 0, MpegTs = 1 };
enum class AudioEncoderKind : int { Aac = 0, Opus = 1 };

class Pipeline {
 public:
  Pipeline() = default;
  virtual ~Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  virtual EffectiveVideoEncoderKind GetEffectiveVideoEncoderKind() const = 0;
  virtual bool IsSrt() const = 0;
  virtual bool IsWhip() const = 0;
  // Borrowed; valid as long as this object.
  virtual GstPipeline* GetGstPipeline() const = 0;
  virtual GstElement* GetVideoSource() const = 0;
  virtual GstElement* GetAudioSource() const = 0;
  // The "srtsink" of an SRT pipeline, null for the other transports.
  virtual GstElement* GetSrtSinkQ() const = 0;

  // kbit/s; on a simulcast pipeline the layers get b, b/2 and b/4.
  virtual void SetVideoBitrate(int videoBitrate) = 0;
  // Stored only: the stream stays at 60/1. Sets the current video bitrate again.
  virtual void SetFps(double fps) = 0;
  // kbit/s.
  virtual void SetAudioBitrate(int audioBitrate) = 0;
  // Percent, 0 to 100, on a cubic curve.
  virtual void SetVolume(int volume) = 0;
};

// Builds and links a pipeline for `url` in the NULL state. A missing element is a failed check; a
// destination that must not be used (see StreamDestination.h) throws PipelineBuildError.
std::unique_ptr<Pipeline> CreatePipelineUp(EffectiveVideoEncoderKind encoderKind, int videoBitrate,
                                           double fps, int audioBitrate, int volume,
                                           const std::string& url, StreamKeyProtocol protocol,
                                           bool whipSimulcast);

// Every choice the user can make gives the system's H.264 encoder.
EffectiveVideoEncoderKind Select_EffectiveVideoEncoderKind_From_UserVideoEncoderKind(
    UserVideoEncoderKind kind);

// SRT gives MPEG-TS, RTMP FLV; WHIP is a failed check.
MuxPipelineKind Make_MuxPipelineKind_From_StreamKeyProtocol(StreamKeyProtocol protocol);

// "name" for index 0, "name<index>" otherwise.
std::string MakeElementNameStdString(std::string_view name, int index);

// The factory that stands in for the system's H.264 encoder on this machine, and the speed preset
// used when that is x264 ("superfast": the fastest preset that still gives the High profile).
const char* GetH264EncoderFactoryName();
inline constexpr const char* kX264SpeedPreset = "superfast";

}  // namespace Tamsel::StreamerNs
