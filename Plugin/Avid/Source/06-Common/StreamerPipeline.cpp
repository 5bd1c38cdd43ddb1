#include "06-Common/StreamerPipeline.h"

#include <gst/audio/streamvolume.h>

#include <array>
#include <span>
#include <vector>

#include "01-Base1/Check.h"
#include "06-Common/WhipSink.h"
#include "Settings/MappedPagesGstAllocator.h"

namespace Tamsel::StreamerNs {

namespace {

// Plain records of the elements of each part of a pipeline; a member stays null when the part
// does not need that element. Elements() lists them in stream order, the order in which they are
// added to the pipeline and, where the part is one chain, linked.
struct VideoSourceSubpipeline {
  GstElement* videoSource = nullptr;
  GstElement* videoSourceCapsfilter = nullptr;
  GstElement* videoSourceConvert = nullptr;
  GstElement* videoSourceConvertCapsfilter = nullptr;
  GstElement* videoPostSourceQueue = nullptr;
  GstElement* videoRate = nullptr;

  std::array<GstElement*, 6> Elements() const {
    return {videoSource, videoSourceCapsfilter, videoSourceConvert, videoSourceConvertCapsfilter,
            videoPostSourceQueue, videoRate};
  }
};

struct AudioBaseSubpipeline {
  GstElement* audioSource = nullptr;
  GstElement* audioSourceCapsfilter = nullptr;
  GstElement* audioPostSourceQueue = nullptr;
  GstElement* audioResampleX = nullptr;
  GstElement* audioResampleCapsfilterX = nullptr;
  GstElement* audioConvert = nullptr;
  GstElement* audioConvertCapsfilter = nullptr;
  GstElement* audioVolume = nullptr;
  GstElement* audioEncoder = nullptr;
  GstElement* audioEncoderCapsfilterX = nullptr;

  std::array<GstElement*, 10> Elements() const {
    return {audioSource, audioSourceCapsfilter, audioPostSourceQueue, audioResampleX,
            audioResampleCapsfilterX, audioConvert, audioConvertCapsfilter, audioVolume,
            audioEncoder, audioEncoderCapsfilterX};
  }
};

struct VideoEncoderSubpipeline {
  GstElement* videoConvertScale = nullptr;
  GstElement* videoConvertScaleCapsfilter = nullptr;
  GstElement* videoEncoder = nullptr;
  GstElement* videoEncoderCaps = nullptr;

  std::array<GstElement*, 4> Elements() const {
    return {videoConvertScale, videoConvertScaleCapsfilter, videoEncoder, videoEncoderCaps};
  }
};

struct VideoRtpSubpipeline {
  GstElement* videoRtpPayload = nullptr;
  GstElement* videoRtpPayloadCaps = nullptr;
  GstElement* videoPostRtpQueue = nullptr;

  std::array<GstElement*, 3> Elements() const { return {videoRtpPayload, videoRtpPayloadCaps, videoPostRtpQueue}; }
};

struct AudioRtpSubpipeline {
  GstElement* audioRtpPayload = nullptr;
  GstElement* audioRtpPayloadCaps = nullptr;
  GstElement* audioPostRtpQueue = nullptr;

  std::array<GstElement*, 3> Elements() const { return {audioRtpPayload, audioRtpPayloadCaps, audioPostRtpQueue}; }
};

struct SimulcastLayer {
  GstPad* teeSrcPad = nullptr;
  GstElement* videoPostTeeQueue = nullptr;
  VideoEncoderSubpipeline videoEncoder;
  VideoRtpSubpipeline videoRtp;
  GstPad* whipSinkPad = nullptr;
};

constexpr int kVideoWidth = 1920;
constexpr int kVideoHeight = 1080;
constexpr int kStreamFps = 60;
constexpr int kSimulcastLayerCount = 3;
constexpr guint64 kMaxDuplicationTime = 100 * GST_MSECOND;

void CheckElement(GstElement* element) { Check(element); }

void CheckElement(GstPipeline* pipeline) { Check(pipeline); }

GstElement* MakeElement(const char* factory, const std::string& name) {
  GstElement* element = gst_element_factory_make(factory, name.c_str());
  CheckElement(element);
  return element;
}

void SetCaps(GstElement* capsfilter, GstCaps* caps) {
  g_object_set(capsfilter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

GstElement* MakeCapsfilter(const std::string& name, GstCaps* caps) {
  GstElement* capsfilter = MakeElement("capsfilter", name);
  SetCaps(capsfilter, caps);
  return capsfilter;
}

// Every queue of the pipeline drops its oldest buffers once it holds 100 buffers, 100 MB or 1 s.
// Our own element stands in where GStreamer has no "whipsink".
GstElement* MakeWhipSink(const std::string& url) {
  RegisterWhipSinkIfMissing();
  GstElement* sink = MakeElement("whipsink", "streamer-sink");
  gst_util_set_object_arg(G_OBJECT(sink), "timeout", "6");
  g_object_set(sink, "whip-endpoint", url.c_str(), nullptr);
  return sink;
}

GstElement* MakeQueue(const std::string& name) {
  GstElement* queue = MakeElement("queue", name);
  g_object_set(queue, "leaky", 2, "max-size-buffers", guint{100}, "max-size-bytes", guint{100000000},
               "max-size-time", guint64{1000000000}, nullptr);
  return queue;
}

// A queue of raw 1080p pictures is bounded by its second and its 100 buffers only: 100 MB is 32
// pictures in NV12, about half a second at 60 fps, and a busy machine stalls the encoder longer
// than that. The stream's latency stays bounded by the second.
GstElement* MakePictureQueue(const std::string& name) {
  GstElement* queue = MakeQueue(name);
  g_object_set(queue, "max-size-bytes", guint{0}, nullptr);
  return queue;
}

// The app sources never block their caller: the merge thread pushes while holding the streamer's
// pipeline mutex, which the error path needs. When a source's own queue is full (its streaming
// task stopped after an error, or a busy machine keeps it from running), the oldest buffers go.
GstElement* MakeAppSource(const std::string& name, gint64 maxLatency, guint maxBuffers, GstClockTime maxTime = 0) {
  GstElement* source = MakeElement("appsrc", name);
  g_object_set(source, "block", FALSE, "format", GST_FORMAT_TIME, "is-live", TRUE, "max-latency",
               maxLatency, "min-latency", gint64{0}, "stream-type", 0, nullptr);
  g_object_set(source, "max-bytes", guint64{0}, "max-buffers", guint64{maxBuffers}, "max-time", guint64{maxTime},
               nullptr);
  gst_util_set_object_arg(G_OBJECT(source), "leaky-type", "downstream");
  return source;
}

double MakeLinearVolume(int volume) {
  return gst_stream_volume_convert_volume(GST_STREAM_VOLUME_FORMAT_CUBIC,
                                          GST_STREAM_VOLUME_FORMAT_LINEAR, volume * 0.01);
}

bool HasElementFactory(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

void SetVideoEncoderBitrateFps(GstElement* videoEncoder, int videoBitrate, double /*fps*/) {
  Check(videoEncoder);
  g_object_set(videoEncoder, "bitrate", static_cast<guint>(videoBitrate < 0 ? 0 : videoBitrate),
               nullptr);
}

void SetAudioEncoderBitrate(GstElement* audioEncoder, int audioBitrate) {
  Check(audioEncoder);
  g_object_set(audioEncoder, "bitrate", static_cast<gint>(audioBitrate * 1000), nullptr);
}

// The video's RTP payload type: 97, and for simulcast layers 1, 2 and 3 97, 98 and 99 (the audio
// has 96). Bundled media sections may share a payload type only where its parameters are the same
// (RFC 8843, 9.1.2), and each layer's size gives it parameter sets of its own: a receiver that took
// every layer for the first one would decode the smaller layers at the first one's size until their
// own parameter sets came in band.
int VideoPayloadType(int index) { return index == 0 ? 97 : 96 + index; }

// The H.264 encoder with the settings the stream needs: no frame reordering, a key frame at least
// every 25 frames, real-time operation, the bitrate in kbit/s (changeable while playing).
GstElement* MakeVideoEncoder(const std::string& name, int videoBitrate) {
  const char* factory = GetH264EncoderFactoryName();
  GstElement* encoder = MakeElement(factory, name);
  if (std::string_view(factory) == "vtenc_h264_hw") {
    g_object_set(encoder, "allow-frame-reordering", FALSE, "max-keyframe-interval", 25, "realtime",
                 TRUE, nullptr);
  } else {
    g_object_set(encoder, "bframes", guint{0}, "key-int-max", guint{25}, nullptr);
    gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
    gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", kX264SpeedPreset);
  }
  SetVideoEncoderBitrateFps(encoder, videoBitrate, kStreamFps);
  return encoder;
}

// RTMP peers need timestamps that never go back, across audio and video together. Told that its
// inputs are live, the FLV mux writes whatever it holds once the clock has passed its time by the
// mux's latency, and restamps a picture that comes later than that with the later time of the audio
// already written: on a busy machine the encoder's start (its first key frame above all) holds the
// first pictures up longer than any such latency, and they would bunch up behind their sound.
// Answered that they are not, the mux interleaves by the timestamps alone and waits for the later
// stream however late it comes: the queues in front of it bound what waits meanwhile, dropping their
// oldest buffers when full, and the sink sends each tag as it comes, with no latency to wait out.
GstPadProbeReturn StaticAnswerLatencyAsNotLive(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) return GST_PAD_PROBE_OK;
  gboolean live = FALSE;
  GstClockTime minLatency = 0;
  GstClockTime maxLatency = GST_CLOCK_TIME_NONE;
  gst_query_parse_latency(query, &live, &minLatency, &maxLatency);
  gst_query_set_latency(query, FALSE, minLatency, maxLatency);
  return GST_PAD_PROBE_OK;
}

void InterleaveByTimestampsAlone(GstElement* mux) {
  gst_element_foreach_sink_pad(
      mux,
      [](GstElement* /*mux*/, GstPad* pad, gpointer /*data*/) -> gboolean {
        gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_UPSTREAM | GST_PAD_PROBE_TYPE_PULL),
                          &StaticAnswerLatencyAsNotLive, nullptr, nullptr);
        return TRUE;
      },
      nullptr);
}

}  // namespace

// --- PipelineImp --------------------------------------------------------------------------------

class PipelineImp : public virtual Pipeline {
 public:
  PipelineImp(EffectiveVideoEncoderKind encoderKind, int videoBitrate, double fps, int audioBitrate,
              int volume, const std::string& url, StreamKeyProtocol protocol, bool whipSimulcast);
  ~PipelineImp() override;

  EffectiveVideoEncoderKind GetEffectiveVideoEncoderKind() const override { return _encoderKind; }
  bool IsSrt() const override { return _protocol == StreamKeyProtocol::Srt; }
  bool IsWhip() const override { return _protocol == StreamKeyProtocol::Whip; }
  GstPipeline* GetGstPipeline() const override { return _gstPipeline; }
  GstElement* GetVideoSource() const override { return _videoSource.videoSource; }
  GstElement* GetAudioSource() const override { return _audioBase.audioSource; }
  GstElement* GetSrtSinkQ() const override { return IsSrt() ? _muxSink : nullptr; }

  void SetVideoBitrate(int videoBitrate) override;
  void SetFps(double fps) override;
  void SetAudioBitrate(int audioBitrate) override;
  void SetVolume(int volume) override;

 private:
  void BuildMuxPipeline(int audioBitrate, int volume, const std::string& url);
  void BuildRtpPipeline(int audioBitrate, int volume, const std::string& url);
  void BuildSimulcastRtpPipeline(int audioBitrate, int volume, const std::string& url);

  VideoSourceSubpipeline MakeVideoSourceSubpipeline();
  AudioBaseSubpipeline MakeAudioBaseSubpipeline(PipelineKind pipelineKind,
                                                AudioEncoderKind encoderKind, int audioBitrate,
                                                int volume);
  VideoEncoderSubpipeline MakeVideoEncoderSubpipeline(int width, int height, int videoBitrate,
                                                      int index);
  VideoRtpSubpipeline MakeVideoRtpSubpipeline(int index);
  AudioRtpSubpipeline MakeAudioRtpSubpipeline();

  // Adds to the bin and remembers the order, so that teardown removes in reverse. Null elements
  // (what a part does not need) are passed over.
  void Add(std::span<GstElement* const> elements);
  void Add(std::initializer_list<GstElement*> elements) { Add(std::span(elements.begin(), elements.size())); }

  // Links each element to the next, as gst_element_link_many does.
  static void LinkChain(std::span<GstElement* const> elements);
  void LinkAudioBaseUpToConvert(const AudioBaseSubpipeline& part);
  static void LinkPads(GstElement* source, const char* sourcePadName, GstPad* sinkPad);
  static void LinkPads(GstPad* sourcePad, GstElement* sink, const char* sinkPadName);

  void ReleaseRequestPads();

  EffectiveVideoEncoderKind _encoderKind;
  StreamKeyProtocol _protocol;
  bool _whipSimulcast;
  int _videoBitrate;
  double _fps;
  GstPipeline* _gstPipeline = nullptr;
  VideoSourceSubpipeline _videoSource;
  AudioBaseSubpipeline _audioBase;

  // SRT and RTMP.
  MuxPipelineKind _muxPipelineKind = MuxPipelineKind::Flv;
  VideoEncoderSubpipeline _muxVideoEncoder;
  GstElement* _videoParser = nullptr;
  GstElement* _videoLogger = nullptr;
  GstElement* _audioParser = nullptr;
  GstElement* _mux = nullptr;
  GstElement* _muxSink = nullptr;

  // WHIP without simulcast.
  VideoEncoderSubpipeline _rtpVideoEncoder;
  VideoRtpSubpipeline _rtpVideoRtp;
  AudioRtpSubpipeline _rtpAudioRtp;
  GstElement* _rtpWhipSink = nullptr;

  // WHIP with simulcast.
  GstElement* _videoTee = nullptr;
  std::array<SimulcastLayer, kSimulcastLayerCount> _simulcastLayers;
  AudioRtpSubpipeline _simulcastAudioRtp;
  GstElement* _simulcastWhipSink = nullptr;
  GstPad* _simulcastAudioSinkPad = nullptr;

  std::vector<GstElement*> _addedElements;
};

PipelineImp::PipelineImp(EffectiveVideoEncoderKind encoderKind, int videoBitrate, double fps,
                         int audioBitrate, int volume, const std::string& url,
                         StreamKeyProtocol protocol, bool whipSimulcast)
    : _encoderKind(encoderKind),
      _protocol(protocol),
      _whipSimulcast(whipSimulcast),
      _videoBitrate(videoBitrate),
      _fps(fps) {
  // Refuse a destination before anything is made.
  std::string sinkUrl = url;
  if (protocol == StreamKeyProtocol::Srt) sinkUrl = MakeResolvedSrtSinkUri(url);
  if (protocol == StreamKeyProtocol::Rtmp) CheckRtmpLocation(url);
  if (protocol == StreamKeyProtocol::Whip) CheckWhipEndpoint(url);

  _gstPipeline = GST_PIPELINE(gst_pipeline_new("streamer-pipeline"));
  CheckElement(_gstPipeline);
  gst_object_ref_sink(_gstPipeline);
  try {
    if (protocol != StreamKeyProtocol::Whip) {
      BuildMuxPipeline(audioBitrate, volume, sinkUrl);
    } else if (whipSimulcast) {
      BuildSimulcastRtpPipeline(audioBitrate, volume, sinkUrl);
    } else {
      BuildRtpPipeline(audioBitrate, volume, sinkUrl);
    }
  } catch (...) {
    // A half-built pipeline is dropped with everything already added to it.
    ReleaseRequestPads();
    gst_object_unref(_gstPipeline);
    throw;
  }
}

PipelineImp::~PipelineImp() {
  // The streamer sets NULL before destroying; doing it again here is harmless and keeps an
  // element from being removed while it still streams.
  gst_element_set_state(GST_ELEMENT(_gstPipeline), GST_STATE_NULL);
  ReleaseRequestPads();
  for (auto it = _addedElements.rbegin(); it != _addedElements.rend(); ++it) {
    gst_bin_remove(GST_BIN(_gstPipeline), *it);
  }
  _addedElements.clear();
  gst_object_unref(_gstPipeline);
  _gstPipeline = nullptr;
}

void PipelineImp::ReleaseRequestPads() {
  auto release = [](GstElement* element, GstPad*& pad) {
    if (!pad) return;
    gst_element_release_request_pad(element, pad);
    gst_object_unref(pad);
    pad = nullptr;
  };
  release(_simulcastWhipSink, _simulcastAudioSinkPad);
  for (int i = kSimulcastLayerCount - 1; i >= 0; --i) {
    release(_simulcastWhipSink, _simulcastLayers[i].whipSinkPad);
    release(_videoTee, _simulcastLayers[i].teeSrcPad);
  }
}

// --- building blocks ---

VideoSourceSubpipeline PipelineImp::MakeVideoSourceSubpipeline() {
  VideoSourceSubpipeline part;
  // The source's thread converts each picture and hands it to the leaky queue behind. On a busy
  // machine that thread can wait longer than a few pictures last, and the merge thread then pushes
  // back to back: the source keeps half a second of the stream (its buffer bound is a backstop).
  part.videoSource = MakeAppSource("streamer-videoSource", 0, 100, 500 * GST_MSECOND);
  part.videoSourceCapsfilter = MakeCapsfilter(
      "streamer-videoSourceCapsfilter",
      gst_caps_new_simple("video/x-raw", "colorimetry", G_TYPE_STRING, "sRGB", "format",
                          G_TYPE_STRING, "BGRA", "framerate", GST_TYPE_FRACTION, kStreamFps, 1,
                          "height", G_TYPE_INT, kVideoHeight, "interlace-mode", G_TYPE_STRING,
                          "progressive", "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, "width",
                          G_TYPE_INT, kVideoWidth, nullptr));
  // Each picture is converted to the encoder's format once, on the source's thread. After the
  // constant-rate stage a picture of a 30 fps source would be converted twice, once for each of its
  // two slots of 60/1, and on the encoder's own thread: on a busy machine encoding alone takes most
  // of a slot, and with the conversions beside it the encoder falls behind, the queue in front of it
  // drops pictures, and the audio that waits for them at the mux overflows its own queue. The
  // encoder's conversion then passes full-size pictures through untouched and only scales the
  // smaller simulcast layers. The size is held here as well: behind the simulcast tee every layer
  // takes any size, and the converter would otherwise settle on the smallest layer's, so that the
  // full-size layer were scaled up from a quarter of the picture.
  part.videoSourceConvert = MakeElement("videoconvertscale", "streamer-videoSourceConvert");
  // Its 3 MB pictures are made on the stream's threads and freed at the stop: pages of their own
  // go back to the system then, where malloc kept them in those threads' arenas.
  AllocateOutputInMappedPages(part.videoSourceConvert);
  part.videoSourceConvertCapsfilter = MakeCapsfilter(
      "streamer-videoSourceConvertCapsfilter",
      gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "height", G_TYPE_INT, kVideoHeight,
                          "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, "width", G_TYPE_INT, kVideoWidth,
                          nullptr));
  part.videoPostSourceQueue = MakePictureQueue("streamer-videoPostSourceQueue");
  part.videoRate = MakeElement("videorate", "streamer-videoRate");
  // No averaging period: videorate then duplicates and drops to the exact 60/1 that the caps
  // promise, so the encoder gets the frame rate it is told and its bitrate holds. (With an
  // averaging period it only ever drops, a 30 fps source stays 30 fps and the bitrate halves.)
  // Duplicates fill the gaps between pictures of any editor rate, but not the hole that the leaky
  // queue leaves when the encoder falls behind: filling that with up to a second of duplicates
  // would hand the encoder more work exactly when it has too much, and it would never catch up.
  g_object_set(part.videoRate, "average-period", guint64{0}, "max-duplication-time",
               guint64{kMaxDuplicationTime}, "skip-to-first", TRUE, nullptr);
  return part;
}

AudioBaseSubpipeline PipelineImp::MakeAudioBaseSubpipeline(PipelineKind pipelineKind,
                                                           AudioEncoderKind encoderKind,
                                                           int audioBitrate, int volume) {
  AudioBaseSubpipeline part;
  part.audioSource = MakeAppSource("streamer-audioSource", 1000000000, 32);
  part.audioSourceCapsfilter = MakeCapsfilter(
      "streamer-audioSourceCapsfilter",
      gst_caps_new_simple("audio/x-raw", "channel-mask", GST_TYPE_BITMASK, guint64{0x3}, "channels",
                          G_TYPE_INT, 2, "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING,
                          "interleaved", "rate", G_TYPE_INT, 48000, nullptr));
  part.audioPostSourceQueue = MakeQueue("streamer-audioPostSourceQueue");
  if (pipelineKind == PipelineKind::Mux) {
    part.audioResampleX = MakeElement("audioresample", "streamer-audioResample");
    part.audioResampleCapsfilterX =
        MakeCapsfilter("streamer-audioResampleCapsfilter",
                       gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, 44100, nullptr));
  }
  Check(pipelineKind == PipelineKind::Mux || !part.audioResampleX);
  Check(pipelineKind == PipelineKind::Mux || !part.audioResampleCapsfilterX);
  part.audioConvert = MakeElement("audioconvert", "streamer-audioConvert");
  part.audioConvertCapsfilter =
      MakeCapsfilter("streamer-audioConvertCapsfilter",
                     gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", nullptr));
  part.audioVolume = MakeElement("volume", "streamer-audioVolume");
  g_object_set(part.audioVolume, "volume", MakeLinearVolume(volume), nullptr);
  part.audioEncoder = MakeElement(encoderKind == AudioEncoderKind::Aac ? "voaacenc" : "opusenc",
                                  "streamer-audioEncoder");
  SetAudioEncoderBitrate(part.audioEncoder, audioBitrate);
  if (encoderKind == AudioEncoderKind::Aac) {
    part.audioEncoderCapsfilterX =
        MakeCapsfilter("streamer-audioEncoderCapsfilter",
                       gst_caps_new_simple("audio/mpeg", "channels", G_TYPE_INT, 2, nullptr));
  }
  Check(encoderKind == AudioEncoderKind::Aac || !part.audioEncoderCapsfilterX);
  return part;
}

VideoEncoderSubpipeline PipelineImp::MakeVideoEncoderSubpipeline(int width, int height,
                                                                 int videoBitrate, int index) {
  VideoEncoderSubpipeline part;
  part.videoConvertScale =
      MakeElement("videoconvertscale", MakeElementNameStdString("streamer-videoConvertScale", index));
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, kStreamFps, 1,
                                      "height", G_TYPE_INT, height, "pixel-aspect-ratio",
                                      GST_TYPE_FRACTION, 1, 1, "width", G_TYPE_INT, width, nullptr);
  gst_caps_set_simple(caps, "format", G_TYPE_STRING, "NV12", nullptr);
  part.videoConvertScaleCapsfilter =
      MakeCapsfilter(MakeElementNameStdString("streamer-videoConvertScaleCapsfilter", index), caps);
  part.videoEncoder =
      MakeVideoEncoder(MakeElementNameStdString("streamer-videoEncoder", index), videoBitrate);
  part.videoEncoderCaps =
      MakeCapsfilter(MakeElementNameStdString("streamer-videoEncoderCaps", index),
                     gst_caps_new_simple("video/x-h264", "profile", G_TYPE_STRING, "high", nullptr));
  return part;
}

VideoRtpSubpipeline PipelineImp::MakeVideoRtpSubpipeline(int index) {
  VideoRtpSubpipeline part;
  part.videoRtpPayload =
      MakeElement("rtph264pay", MakeElementNameStdString("streamer-videoRtpPayload", index));
  g_object_set(part.videoRtpPayload, "config-interval", 1, nullptr);
  part.videoRtpPayloadCaps = MakeCapsfilter(
      MakeElementNameStdString("streamer-videoRtpPayloadCaps", index),
      gst_caps_new_simple("application/x-rtp", "clock-rate", G_TYPE_INT, 90000, "encoding-name",
                          G_TYPE_STRING, "H264", "media", G_TYPE_STRING, "video", "payload",
                          G_TYPE_INT, VideoPayloadType(index), nullptr));
  part.videoPostRtpQueue = MakeQueue(MakeElementNameStdString("streamer-videoPostRtpQueue", index));
  return part;
}

AudioRtpSubpipeline PipelineImp::MakeAudioRtpSubpipeline() {
  AudioRtpSubpipeline part;
  part.audioRtpPayload = MakeElement("rtpopuspay", "streamer-audioRtpPayload");
  part.audioRtpPayloadCaps = MakeCapsfilter(
      "streamer-audioRtpPayloadCaps",
      gst_caps_new_simple("application/x-rtp", "clock-rate", G_TYPE_INT, 48000, "encoding-name",
                          G_TYPE_STRING, "OPUS", "encoding-params", G_TYPE_STRING, "2", "media",
                          G_TYPE_STRING, "audio", "payload", G_TYPE_INT, 96, nullptr));
  part.audioPostRtpQueue = MakeQueue("streamer-audioPostRtpQueue");
  return part;
}

void PipelineImp::Add(std::span<GstElement* const> elements) {
  Check(_gstPipeline);
  for (GstElement* element : elements) {
    if (!element) continue;
    gst_bin_add(GST_BIN(_gstPipeline), element);
    _addedElements.push_back(element);
  }
}

void PipelineImp::LinkChain(std::span<GstElement* const> elements) {
  for (size_t i = 1; i < elements.size(); ++i) {
    if (!gst_element_link(elements[i - 1], elements[i])) return;
  }
}

void PipelineImp::LinkAudioBaseUpToConvert(const AudioBaseSubpipeline& part) {
  gst_element_link_many(part.audioSource, part.audioSourceCapsfilter, part.audioPostSourceQueue,
                        nullptr);
  if (part.audioResampleX) {
    gst_element_link_many(part.audioPostSourceQueue, part.audioResampleX,
                          part.audioResampleCapsfilterX, part.audioConvert, nullptr);
  } else {
    gst_element_link(part.audioPostSourceQueue, part.audioConvert);
  }
  gst_element_link_many(part.audioConvert, part.audioConvertCapsfilter, part.audioVolume,
                        part.audioEncoder, nullptr);
}

void PipelineImp::LinkPads(GstElement* source, const char* sourcePadName, GstPad* sinkPad) {
  GstPad* sourcePad = gst_element_get_static_pad(source, sourcePadName);
  gst_pad_link(sourcePad, sinkPad);
  gst_object_unref(sourcePad);
}

void PipelineImp::LinkPads(GstPad* sourcePad, GstElement* sink, const char* sinkPadName) {
  GstPad* sinkPad = gst_element_get_static_pad(sink, sinkPadName);
  gst_pad_link(sourcePad, sinkPad);
  gst_object_unref(sinkPad);
}

// --- the three topologies ---

void PipelineImp::BuildMuxPipeline(int audioBitrate, int volume, const std::string& url) {
  _muxPipelineKind = Make_MuxPipelineKind_From_StreamKeyProtocol(_protocol);
  _videoSource = MakeVideoSourceSubpipeline();
  _audioBase = MakeAudioBaseSubpipeline(PipelineKind::Mux, AudioEncoderKind::Aac, audioBitrate, volume);
  _muxVideoEncoder = MakeVideoEncoderSubpipeline(kVideoWidth, kVideoHeight, _videoBitrate, 0);
  _videoParser = MakeElement("h264parse", "streamer-videoParser");
  _videoLogger = MakeElement("identity", "streamer-videoLogger");
  _audioParser = MakeElement("aacparse", "streamer-audioParser");
  if (_muxPipelineKind == MuxPipelineKind::MpegTs) {
    _mux = MakeElement("mpegtsmux", "streamer-mux");
    g_object_set(_mux, "alignment", 7, nullptr);
    _muxSink = MakeElement("srtsink", "streamer-sink");
    g_object_set(_muxSink, "auto-reconnect", FALSE, "uri", url.c_str(), nullptr);
  } else {
    _mux = MakeElement("flvmux", "streamer-mux");
    g_object_set(_mux, "streamable", TRUE, nullptr);
    _muxSink = MakeElement("rtmp2sink", "streamer-sink");
    g_object_set(_muxSink, "location", url.c_str(), nullptr);
  }

  Add(_videoSource.Elements());
  Add(_audioBase.Elements());
  Add(_muxVideoEncoder.Elements());
  Add({_videoParser, _videoLogger, _audioParser, _mux, _muxSink});

  LinkChain(_videoSource.Elements());
  gst_element_link(_videoSource.videoRate, _muxVideoEncoder.videoConvertScale);
  LinkChain(_muxVideoEncoder.Elements());
  gst_element_link_many(_muxVideoEncoder.videoEncoderCaps, _videoParser, _videoLogger, _mux, nullptr);
  LinkAudioBaseUpToConvert(_audioBase);
  gst_element_link(_audioBase.audioEncoder, _audioBase.audioEncoderCapsfilterX);
  gst_element_link_many(_audioBase.audioEncoderCapsfilterX, _audioParser, _mux, nullptr);
  gst_element_link(_mux, _muxSink);
  if (_muxPipelineKind == MuxPipelineKind::Flv) InterleaveByTimestampsAlone(_mux);
}

void PipelineImp::BuildRtpPipeline(int audioBitrate, int volume, const std::string& url) {
  _videoSource = MakeVideoSourceSubpipeline();
  _audioBase = MakeAudioBaseSubpipeline(PipelineKind::Rtp, AudioEncoderKind::Opus, audioBitrate, volume);
  _rtpVideoEncoder = MakeVideoEncoderSubpipeline(kVideoWidth, kVideoHeight, _videoBitrate, 0);
  _rtpVideoRtp = MakeVideoRtpSubpipeline(0);
  _rtpAudioRtp = MakeAudioRtpSubpipeline();
  _rtpWhipSink = MakeWhipSink(url);

  Add(_videoSource.Elements());
  Add(_audioBase.Elements());
  Add(_rtpVideoEncoder.Elements());
  Add(_rtpVideoRtp.Elements());
  Add(_rtpAudioRtp.Elements());
  Add({_rtpWhipSink});

  LinkChain(_videoSource.Elements());
  gst_element_link(_videoSource.videoRate, _rtpVideoEncoder.videoConvertScale);
  LinkChain(_rtpVideoEncoder.Elements());
  gst_element_link(_rtpVideoEncoder.videoEncoderCaps, _rtpVideoRtp.videoRtpPayload);
  LinkChain(_rtpVideoRtp.Elements());
  gst_element_link(_rtpVideoRtp.videoPostRtpQueue, _rtpWhipSink);
  LinkAudioBaseUpToConvert(_audioBase);
  gst_element_link(_audioBase.audioEncoder, _rtpAudioRtp.audioRtpPayload);
  LinkChain(_rtpAudioRtp.Elements());
  gst_element_link(_rtpAudioRtp.audioPostRtpQueue, _rtpWhipSink);
}

void PipelineImp::BuildSimulcastRtpPipeline(int audioBitrate, int volume, const std::string& url) {
  _videoSource = MakeVideoSourceSubpipeline();
  _audioBase = MakeAudioBaseSubpipeline(PipelineKind::Rtp, AudioEncoderKind::Opus, audioBitrate, volume);
  _videoTee = MakeElement("tee", "streame-videoTee");
  _simulcastWhipSink = MakeWhipSink(url);

  // Layer 1 is full size at the bitrate, each further layer half the size at half the bitrate.
  for (int i = 0; i < kSimulcastLayerCount; ++i) {
    SimulcastLayer& layer = _simulcastLayers[i];
    int index = i + 1;
    layer.teeSrcPad = gst_element_request_pad_simple(_videoTee, "src_%u");
    layer.videoPostTeeQueue = MakePictureQueue(MakeElementNameStdString("streamer-videoPostTeeQueue", index));
    layer.videoEncoder = MakeVideoEncoderSubpipeline(kVideoWidth >> i, kVideoHeight >> i,
                                                     _videoBitrate >> i, index);
    layer.videoRtp = MakeVideoRtpSubpipeline(index);
    layer.whipSinkPad = gst_element_request_pad_simple(_simulcastWhipSink, "sink_%u");
    Check(layer.teeSrcPad && layer.whipSinkPad);
  }
  _simulcastAudioRtp = MakeAudioRtpSubpipeline();
  _simulcastAudioSinkPad = gst_element_request_pad_simple(_simulcastWhipSink, "sink_%u");
  Check(_simulcastAudioSinkPad);

  Add(_videoSource.Elements());
  Add(_audioBase.Elements());
  Add({_videoTee});
  for (const SimulcastLayer& layer : _simulcastLayers) {
    Add({layer.videoPostTeeQueue});
    Add(layer.videoEncoder.Elements());
    Add(layer.videoRtp.Elements());
  }
  Add(_simulcastAudioRtp.Elements());
  Add({_simulcastWhipSink});

  LinkChain(_videoSource.Elements());
  gst_element_link(_videoSource.videoRate, _videoTee);
  for (const SimulcastLayer& layer : _simulcastLayers) {
    LinkPads(layer.teeSrcPad, layer.videoPostTeeQueue, "sink");
    gst_element_link(layer.videoPostTeeQueue, layer.videoEncoder.videoConvertScale);
    LinkChain(layer.videoEncoder.Elements());
    gst_element_link(layer.videoEncoder.videoEncoderCaps, layer.videoRtp.videoRtpPayload);
    LinkChain(layer.videoRtp.Elements());
    LinkPads(layer.videoRtp.videoPostRtpQueue, "src", layer.whipSinkPad);
  }
  LinkAudioBaseUpToConvert(_audioBase);
  gst_element_link(_audioBase.audioEncoder, _simulcastAudioRtp.audioRtpPayload);
  LinkChain(_simulcastAudioRtp.Elements());
  LinkPads(_simulcastAudioRtp.audioPostRtpQueue, "src", _simulcastAudioSinkPad);
}

// --- setters ---

void PipelineImp::SetVideoBitrate(int videoBitrate) {
  _videoBitrate = videoBitrate;
  if (_protocol == StreamKeyProtocol::Whip && _whipSimulcast) {
    for (int i = 0; i < kSimulcastLayerCount; ++i) {
      SetVideoEncoderBitrateFps(_simulcastLayers[i].videoEncoder.videoEncoder, videoBitrate >> i, _fps);
    }
  } else if (_protocol == StreamKeyProtocol::Whip) {
    SetVideoEncoderBitrateFps(_rtpVideoEncoder.videoEncoder, videoBitrate, _fps);
  } else {
    SetVideoEncoderBitrateFps(_muxVideoEncoder.videoEncoder, videoBitrate, _fps);
  }
}

void PipelineImp::SetFps(double fps) {
  _fps = fps;
  SetVideoBitrate(_videoBitrate);
}

void PipelineImp::SetAudioBitrate(int audioBitrate) {
  SetAudioEncoderBitrate(_audioBase.audioEncoder, audioBitrate);
}

void PipelineImp::SetVolume(int volume) {
  Check(_audioBase.audioVolume);
  g_object_set(_audioBase.audioVolume, "volume", MakeLinearVolume(volume), nullptr);
}

// --- free functions ---

std::unique_ptr<Pipeline> CreatePipelineUp(EffectiveVideoEncoderKind encoderKind, int videoBitrate,
                                           double fps, int audioBitrate, int volume,
                                           const std::string& url, StreamKeyProtocol protocol,
                                           bool whipSimulcast) {
  return std::make_unique<PipelineImp>(encoderKind, videoBitrate, fps, audioBitrate, volume, url,
                                       protocol, whipSimulcast);
}

EffectiveVideoEncoderKind Select_EffectiveVideoEncoderKind_From_UserVideoEncoderKind(
    UserVideoEncoderKind /*kind*/) {
  return EffectiveVideoEncoderKind::H264Hardware;
}

MuxPipelineKind Make_MuxPipelineKind_From_StreamKeyProtocol(StreamKeyProtocol protocol) {
  switch (protocol) {
    case StreamKeyProtocol::Srt:
      return MuxPipelineKind::MpegTs;
    case StreamKeyProtocol::Rtmp:
      return MuxPipelineKind::Flv;
    default:
      break;
  }
  Check(false);
  return MuxPipelineKind::Flv;
}

std::string MakeElementNameStdString(std::string_view name, int index) {
  std::string result(name);
  if (index != 0) result += std::to_string(index);
  return result;
}

const char* GetH264EncoderFactoryName() {
  static const bool hasHardwareEncoder = HasElementFactory("vtenc_h264_hw");
  return hasHardwareEncoder ? "vtenc_h264_hw" : "x264enc";
}

}  // namespace Tamsel::StreamerNs
