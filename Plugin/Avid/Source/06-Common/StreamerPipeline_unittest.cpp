#include "06-Common/StreamerPipeline.h"

#include <gmock/gmock.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasetransform.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "01-Base1/Check.h"
#include "06-Common/StreamerPipelineFeed.h"
#include "06-Common/StreamerTestFrames.h"
#include "Settings/GstreamerSupport.h"
#include "Support/FreePort.h"
#include "Support/MappedMemory.h"
#include "Support/MediaReceiver.h"
#include "Support/NginxRtmpServer.h"
#include "Support/PictureAddresses.h"
#include "Support/StreamJudgements.h"

namespace Tamsel::StreamerNs {
namespace {

using namespace std::chrono_literals;
using Testing::MediaReceiver;
using Testing::MediaStats;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class StreamerPipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  static std::unique_ptr<Pipeline> Create(const std::string& url, StreamKeyProtocol protocol,
                                          bool simulcast = false, int videoBitrate = 2500,
                                          int volume = 100) {
    return CreatePipelineUp(EffectiveVideoEncoderKind::H264Hardware, videoBitrate, 30.0, 160, volume,
                            url, protocol, simulcast);
  }
};

GstElement* Element(const Pipeline& pipeline, const std::string& name) {
  GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline.GetGstPipeline()), name.c_str());
  if (element) gst_object_unref(element);  // the bin keeps it alive
  return element;
}

std::string FactoryName(GstElement* element) {
  return element ? GST_OBJECT_NAME(gst_element_get_factory(element)) : "(none)";
}

// The name of the element that `element`'s pad `padName` is linked to, "" when unlinked.
std::string PeerOf(GstElement* element, const char* padName) {
  GstPad* pad = gst_element_get_static_pad(element, padName);
  if (!pad) return "(no pad)";
  GstPad* peer = gst_pad_get_peer(pad);
  gst_object_unref(pad);
  if (!peer) return "";
  GstElement* parent = gst_pad_get_parent_element(peer);
  std::string name = parent ? GST_OBJECT_NAME(parent) : "";
  if (parent) gst_object_unref(parent);
  gst_object_unref(peer);
  return name;
}

// Names of the elements feeding `element`'s sink pads, in the element's pad order.
std::vector<std::string> UpstreamOf(GstElement* element) {
  std::vector<std::string> names;
  GST_OBJECT_LOCK(element);
  for (GList* item = element->sinkpads; item; item = item->next) {
    GstPad* peer = gst_pad_get_peer(GST_PAD(item->data));
    std::string name;
    if (peer) {
      GstObject* parent = GST_OBJECT_PARENT(peer);
      name = parent ? GST_OBJECT_NAME(parent) : "";
      gst_object_unref(peer);
    }
    names.push_back(name);
  }
  GST_OBJECT_UNLOCK(element);
  return names;
}

std::string CapsText(GstElement* capsfilter) {
  GstCaps* caps = nullptr;
  g_object_get(capsfilter, "caps", &caps, nullptr);
  gchar* text = gst_caps_to_string(caps);
  std::string result = text;
  g_free(text);
  gst_caps_unref(caps);
  return result;
}

guint UintProperty(GstElement* element, const char* name) {
  guint value = 0;
  g_object_get(element, name, &value, nullptr);
  return value;
}

double DoubleProperty(GstElement* element, const char* name) {
  double value = 0;
  g_object_get(element, name, &value, nullptr);
  return value;
}

std::string EnumNick(GstElement* element, const char* name) {
  GValue value = G_VALUE_INIT;
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(element), name, &value);
  gchar* text = gst_value_serialize(&value);
  std::string result = text ? text : "";
  g_free(text);
  g_value_unset(&value);
  return result;
}

// How many of the pictures numbered from `first` up to `count` arrived. The first second of a stream
// is left out: a live sink drops what comes before its peer has answered, longer on a busy machine.
int PicturesArrivedAfterTheFirstSecond(const MediaStats& stats, uint32_t count) {
  return static_cast<int>(std::count_if(stats.pictureIds.begin(), stats.pictureIds.end(),
                                        [&](uint32_t id) { return id >= 30 && id < count; }));
}

// --- shapes ---------------------------------------------------------------------------------

TEST_F(StreamerPipelineTest, MuxPipelinesForSrtAndRtmp) {
  struct Case {
    const char* url;
    StreamKeyProtocol protocol;
    bool simulcast;  // no effect on muxed transports
    const char* mux;
    const char* sink;
  };
  for (const Case& c : {Case{"srt://127.0.0.1:9000?streamid=abc", StreamKeyProtocol::Srt, false, "mpegtsmux", "srtsink"},
                        Case{"srt://127.0.0.1:9000", StreamKeyProtocol::Srt, true, "mpegtsmux", "srtsink"},
                        Case{"rtmp://127.0.0.1/live/key", StreamKeyProtocol::Rtmp, false, "flvmux", "rtmp2sink"},
                        Case{"rtmps://127.0.0.1/live/key", StreamKeyProtocol::Rtmp, true, "flvmux", "rtmp2sink"}}) {
    SCOPED_TRACE(c.url);
    auto pipeline = Create(c.url, c.protocol, c.simulcast);
    const Pipeline& p = *pipeline;
    EXPECT_STREQ(GST_OBJECT_NAME(p.GetGstPipeline()), "streamer-pipeline");
    EXPECT_EQ(p.IsSrt(), c.protocol == StreamKeyProtocol::Srt);
    EXPECT_FALSE(p.IsWhip());
    EXPECT_EQ(p.GetSrtSinkQ(), c.protocol == StreamKeyProtocol::Srt ? Element(p, "streamer-sink") : nullptr);
    EXPECT_EQ(p.GetVideoSource(), Element(p, "streamer-videoSource"));
    EXPECT_EQ(p.GetAudioSource(), Element(p, "streamer-audioSource"));

    // Every element in its place, linked in one chain per medium into the mux.
    std::vector<std::pair<const char*, const char*>> videoChain = {
        {"streamer-videoSource", "appsrc"},
        {"streamer-videoSourceCapsfilter", "capsfilter"},
        {"streamer-videoSourceConvert", "videoconvertscale"},
        {"streamer-videoSourceConvertCapsfilter", "capsfilter"},
        {"streamer-videoPostSourceQueue", "queue"},
        {"streamer-videoRate", "videorate"},
        {"streamer-videoConvertScale", "videoconvertscale"},
        {"streamer-videoConvertScaleCapsfilter", "capsfilter"},
        {"streamer-videoEncoder", GetH264EncoderFactoryName()},
        {"streamer-videoEncoderCaps", "capsfilter"},
        {"streamer-videoParser", "h264parse"},
        {"streamer-videoLogger", "identity"},
        {"streamer-mux", c.mux}};
    std::vector<std::pair<const char*, const char*>> audioChain = {
        {"streamer-audioSource", "appsrc"},
        {"streamer-audioSourceCapsfilter", "capsfilter"},
        {"streamer-audioPostSourceQueue", "queue"},
        {"streamer-audioResample", "audioresample"},
        {"streamer-audioResampleCapsfilter", "capsfilter"},
        {"streamer-audioConvert", "audioconvert"},
        {"streamer-audioConvertCapsfilter", "capsfilter"},
        {"streamer-audioVolume", "volume"},
        {"streamer-audioEncoder", "voaacenc"},
        {"streamer-audioEncoderCapsfilter", "capsfilter"},
        {"streamer-audioParser", "aacparse"},
        {"streamer-mux", c.mux}};
    for (const auto* chain : {&videoChain, &audioChain}) {
      for (size_t i = 0; i < chain->size(); ++i) {
        auto [name, factory] = (*chain)[i];
        GstElement* element = Element(p, name);
        ASSERT_NE(element, nullptr) << name;
        EXPECT_EQ(FactoryName(element), factory) << name;
        // The last link (into the mux's request pad) is checked below.
        if (i + 2 < chain->size()) {
          EXPECT_EQ(PeerOf(element, "src"), (*chain)[i + 1].first) << name;
        }
      }
    }
    // The video branch reaches the mux first; the mux feeds the sink.
    EXPECT_THAT(UpstreamOf(Element(p, "streamer-mux")),
                ElementsAre("streamer-videoLogger", "streamer-audioParser"));
    EXPECT_EQ(PeerOf(Element(p, "streamer-mux"), "src"), "streamer-sink");
    EXPECT_EQ(FactoryName(Element(p, "streamer-sink")), c.sink);
    EXPECT_EQ(Element(p, "streame-videoTee"), nullptr);
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state(GST_ELEMENT(p.GetGstPipeline()), &state, nullptr, 0);
    EXPECT_EQ(state, GST_STATE_NULL);
  }
}

TEST_F(StreamerPipelineTest, ElementProperties) {
  auto srt = Create("srt://127.0.0.1:9000?streamid=abc", StreamKeyProtocol::Srt, false, 2500, 50);
  const Pipeline& p = *srt;

  // The queue of raw pictures has no bound in bytes, only its second (the stall test below).
  for (auto [name, maxBytes] : {std::pair{"streamer-videoPostSourceQueue", 0u},
                                std::pair{"streamer-audioPostSourceQueue", 100000000u}}) {
    GstElement* queue = Element(p, name);
    EXPECT_EQ(EnumNick(queue, "leaky"), "downstream") << name;
    EXPECT_EQ(UintProperty(queue, "max-size-buffers"), 100u);
    EXPECT_EQ(UintProperty(queue, "max-size-bytes"), maxBytes) << name;
    guint64 maxTime = 0;
    g_object_get(queue, "max-size-time", &maxTime, nullptr);
    EXPECT_EQ(maxTime, 1000000000u);
  }
  const struct {
    const char* name;
    gint64 maxLatency;
    guint64 maxBuffers, maxTime;  // what the source keeps while its thread does not run
  } sources[] = {{"streamer-videoSource", 0, 100, 500000000}, {"streamer-audioSource", 1000000000, 32, 0}};
  for (auto [name, maxLatency, maxBuffers, maxTime] : sources) {
    GstElement* source = Element(p, name);
    guint64 buffers = 0, time = 0;
    g_object_get(source, "max-buffers", &buffers, "max-time", &time, nullptr);
    EXPECT_EQ(buffers, maxBuffers) << name;
    EXPECT_EQ(time, maxTime) << name;
    gboolean isLive = FALSE, block = TRUE;
    gint64 max = -1, min = -1;
    GstFormat format = GST_FORMAT_UNDEFINED;
    g_object_get(source, "is-live", &isLive, "block", &block, "max-latency", &max, "min-latency", &min,
                 "format", &format, nullptr);
    EXPECT_TRUE(isLive);
    EXPECT_EQ(format, GST_FORMAT_TIME);
    EXPECT_EQ(max, maxLatency);
    EXPECT_EQ(min, 0);
    EXPECT_EQ(EnumNick(source, "stream-type"), "stream");
    // A push never waits: a full source drops its oldest buffers instead.
    EXPECT_FALSE(block) << name;
    EXPECT_EQ(EnumNick(source, "leaky-type"), "downstream") << name;
  }

  EXPECT_EQ(CapsText(Element(p, "streamer-videoSourceCapsfilter")),
            "video/x-raw, colorimetry=(string)sRGB, format=(string)BGRA, framerate=(fraction)60/1, "
            "height=(int)1080, interlace-mode=(string)progressive, pixel-aspect-ratio=(fraction)1/1, "
            "width=(int)1920");
  EXPECT_EQ(CapsText(Element(p, "streamer-videoSourceConvertCapsfilter")),
            "video/x-raw, format=(string)NV12, height=(int)1080, pixel-aspect-ratio=(fraction)1/1, width=(int)1920");
  EXPECT_EQ(CapsText(Element(p, "streamer-audioSourceCapsfilter")),
            "audio/x-raw, channel-mask=(bitmask)0x0000000000000003, channels=(int)2, "
            "format=(string)F32LE, layout=(string)interleaved, rate=(int)48000");
  EXPECT_EQ(CapsText(Element(p, "streamer-audioResampleCapsfilter")), "audio/x-raw, rate=(int)44100");
  EXPECT_EQ(CapsText(Element(p, "streamer-audioConvertCapsfilter")), "audio/x-raw, format=(string)S16LE");
  EXPECT_EQ(CapsText(Element(p, "streamer-audioEncoderCapsfilter")), "audio/mpeg, channels=(int)2");
  EXPECT_EQ(CapsText(Element(p, "streamer-videoConvertScaleCapsfilter")),
            "video/x-raw, framerate=(fraction)60/1, height=(int)1080, pixel-aspect-ratio=(fraction)1/1, "
            "width=(int)1920, format=(string)NV12");
  EXPECT_EQ(CapsText(Element(p, "streamer-videoEncoderCaps")), "video/x-h264, profile=(string)high");

  GstElement* videoRate = Element(p, "streamer-videoRate");
  guint64 averagePeriod = 1, maxDuplication = 0;
  gboolean skipToFirst = FALSE;
  g_object_get(videoRate, "average-period", &averagePeriod, "max-duplication-time", &maxDuplication,
               "skip-to-first", &skipToFirst, nullptr);
  EXPECT_EQ(averagePeriod, 0u);  // duplicates up to the 60/1 it promises
  EXPECT_EQ(maxDuplication, 100000000u);  // fills gaps between pictures, not holes
  EXPECT_TRUE(skipToFirst);

  GstElement* encoder = Element(p, "streamer-videoEncoder");
  EXPECT_EQ(UintProperty(encoder, "bitrate"), 2500u);
  if (FactoryName(encoder) == "x264enc") {
    EXPECT_EQ(UintProperty(encoder, "bframes"), 0u);
    EXPECT_EQ(UintProperty(encoder, "key-int-max"), 25u);
    EXPECT_EQ(UintProperty(encoder, "tune"), 0x4u);  // zerolatency
    EXPECT_EQ(EnumNick(encoder, "speed-preset"), "superfast");
  }
  EXPECT_DOUBLE_EQ(DoubleProperty(Element(p, "streamer-audioVolume"), "volume"), 0.125);
  gint audioBitrate = 0, alignment = 0;
  g_object_get(Element(p, "streamer-audioEncoder"), "bitrate", &audioBitrate, nullptr);
  EXPECT_EQ(audioBitrate, 160000);
  g_object_get(Element(p, "streamer-mux"), "alignment", &alignment, nullptr);
  EXPECT_EQ(alignment, 7);
  gboolean autoReconnect = TRUE;
  gchar* uri = nullptr;
  g_object_get(Element(p, "streamer-sink"), "auto-reconnect", &autoReconnect, "uri", &uri, nullptr);
  EXPECT_FALSE(autoReconnect);
  EXPECT_THAT(uri, HasSubstr("streamid=abc"));
  EXPECT_THAT(uri, HasSubstr("enforcedencryption=false"));
  g_free(uri);

  auto rtmp = Create("rtmp://127.0.0.1/live/key", StreamKeyProtocol::Rtmp);
  gboolean streamable = FALSE;
  gchar* location = nullptr;
  g_object_get(Element(*rtmp, "streamer-mux"), "streamable", &streamable, nullptr);
  g_object_get(Element(*rtmp, "streamer-sink"), "location", &location, nullptr);
  EXPECT_TRUE(streamable);
  EXPECT_STREQ(location, "rtmp://127.0.0.1/live/key");
  g_free(location);
}

TEST_F(StreamerPipelineTest, WhipPipelineWithoutSimulcast) {
  auto pipeline = Create("https://whip.example.test/endpoint/1", StreamKeyProtocol::Whip, false, 2500, 50);
  const Pipeline& p = *pipeline;
  EXPECT_TRUE(p.IsWhip());
  EXPECT_FALSE(p.IsSrt());
  EXPECT_EQ(p.GetSrtSinkQ(), nullptr);
  EXPECT_EQ(Element(p, "streamer-audioResample"), nullptr);
  EXPECT_EQ(Element(p, "streamer-audioResampleCapsfilter"), nullptr);
  EXPECT_EQ(Element(p, "streamer-audioEncoderCapsfilter"), nullptr);
  EXPECT_EQ(Element(p, "streame-videoTee"), nullptr);

  EXPECT_EQ(PeerOf(Element(p, "streamer-videoRate"), "src"), "streamer-videoConvertScale");
  EXPECT_EQ(PeerOf(Element(p, "streamer-videoEncoderCaps"), "src"), "streamer-videoRtpPayload");
  EXPECT_EQ(PeerOf(Element(p, "streamer-videoRtpPayload"), "src"), "streamer-videoRtpPayloadCaps");
  EXPECT_EQ(PeerOf(Element(p, "streamer-videoRtpPayloadCaps"), "src"), "streamer-videoPostRtpQueue");
  EXPECT_EQ(PeerOf(Element(p, "streamer-audioPostSourceQueue"), "src"), "streamer-audioConvert");
  EXPECT_EQ(PeerOf(Element(p, "streamer-audioEncoder"), "src"), "streamer-audioRtpPayload");
  EXPECT_EQ(FactoryName(Element(p, "streamer-audioEncoder")), "opusenc");
  EXPECT_EQ(FactoryName(Element(p, "streamer-audioRtpPayload")), "rtpopuspay");
  EXPECT_EQ(FactoryName(Element(p, "streamer-videoRtpPayload")), "rtph264pay");
  EXPECT_THAT(UpstreamOf(Element(p, "streamer-sink")),
              ElementsAre("streamer-videoPostRtpQueue", "streamer-audioPostRtpQueue"));

  EXPECT_EQ(CapsText(Element(p, "streamer-videoRtpPayloadCaps")),
            "application/x-rtp, clock-rate=(int)90000, encoding-name=(string)H264, "
            "media=(string)video, payload=(int)97");
  EXPECT_EQ(CapsText(Element(p, "streamer-audioRtpPayloadCaps")),
            "application/x-rtp, clock-rate=(int)48000, encoding-name=(string)OPUS, "
            "encoding-params=(string)2, media=(string)audio, payload=(int)96");
  gint configInterval = 0, opusBitrate = 0;
  g_object_get(Element(p, "streamer-videoRtpPayload"), "config-interval", &configInterval, nullptr);
  g_object_get(Element(p, "streamer-audioEncoder"), "bitrate", &opusBitrate, nullptr);
  EXPECT_EQ(configInterval, 1);
  EXPECT_EQ(opusBitrate, 160000);
  EXPECT_DOUBLE_EQ(DoubleProperty(Element(p, "streamer-audioVolume"), "volume"), 0.125);
  EXPECT_EQ(EnumNick(Element(p, "streamer-videoPostRtpQueue"), "leaky"), "downstream");

  GstElement* sink = Element(p, "streamer-sink");
  EXPECT_EQ(FactoryName(sink), "whipsink");
  gchar* endpoint = nullptr;
  g_object_get(sink, "whip-endpoint", &endpoint, nullptr);
  EXPECT_STREQ(endpoint, "https://whip.example.test/endpoint/1");
  g_free(endpoint);
  GValue timeout = G_VALUE_INIT;
  g_value_init(&timeout, G_TYPE_STRING);
  g_object_get_property(G_OBJECT(sink), "timeout", &timeout);
  EXPECT_STREQ(g_value_get_string(&timeout), "6");
  g_value_unset(&timeout);
}

TEST_F(StreamerPipelineTest, WhipSimulcastLayers) {
  struct Case {
    int bitrate;
    std::array<guint, 3> layers;
  };
  for (const Case& c : {Case{2500, {2500, 1250, 625}}, Case{2501, {2501, 1250, 625}}}) {
    SCOPED_TRACE(c.bitrate);
    auto pipeline = Create("http://127.0.0.1:8443/whip", StreamKeyProtocol::Whip, true, c.bitrate);
    const Pipeline& p = *pipeline;
    GstElement* tee = Element(p, "streame-videoTee");
    ASSERT_NE(tee, nullptr);
    EXPECT_EQ(FactoryName(tee), "tee");
    EXPECT_EQ(PeerOf(Element(p, "streamer-videoRate"), "src"), "streame-videoTee");
    EXPECT_EQ(Element(p, "streamer-videoEncoder"), nullptr);

    const std::array<std::pair<int, int>, 3> sizes = {{{1920, 1080}, {960, 540}, {480, 270}}};
    for (int layer = 1; layer <= 3; ++layer) {
      auto name = [&](const char* base) { return MakeElementNameStdString(base, layer); };
      GstElement* queue = Element(p, name("streamer-videoPostTeeQueue"));
      ASSERT_NE(queue, nullptr);
      EXPECT_EQ(PeerOf(queue, "src"), name("streamer-videoConvertScale"));
      EXPECT_EQ(UintProperty(queue, "max-size-bytes"), 0u);  // raw pictures: bounded by time
      EXPECT_EQ(PeerOf(Element(p, name("streamer-videoEncoderCaps")), "src"), name("streamer-videoRtpPayload"));
      EXPECT_EQ(UintProperty(Element(p, name("streamer-videoEncoder")), "bitrate"), c.layers[layer - 1]);
      auto [width, height] = sizes[layer - 1];
      EXPECT_THAT(CapsText(Element(p, name("streamer-videoConvertScaleCapsfilter"))),
                  HasSubstr("height=(int)" + std::to_string(height) + ", pixel-aspect-ratio=(fraction)1/1, width=(int)" +
                            std::to_string(width)));
      // Each layer's parameter sets are its own, so each has a payload type of its own (the audio
      // has 96).
      EXPECT_THAT(CapsText(Element(p, name("streamer-videoRtpPayloadCaps"))),
                  HasSubstr("payload=(int)" + std::to_string(96 + layer)));
    }
    // The sink's pads in the order requested: the three layers, then audio.
    EXPECT_THAT(UpstreamOf(Element(p, "streamer-sink")),
                ElementsAre("streamer-videoPostRtpQueue1", "streamer-videoPostRtpQueue2",
                            "streamer-videoPostRtpQueue3", "streamer-audioPostRtpQueue"));
    EXPECT_THAT(UpstreamOf(tee), ElementsAre("streamer-videoRate"));
  }
}

TEST_F(StreamerPipelineTest, SettersWhilePipelineExists) {
  auto srt = Create("srt://127.0.0.1:9000", StreamKeyProtocol::Srt);
  auto whip = Create("https://whip.example.test/e", StreamKeyProtocol::Whip);
  auto simulcast = Create("https://whip.example.test/e", StreamKeyProtocol::Whip, true);

  for (int volume : {100, 50, 0}) {
    double expected = std::pow(volume / 100.0, 3);
    for (Pipeline* p : {srt.get(), whip.get()}) {
      p->SetVolume(volume);
      EXPECT_DOUBLE_EQ(DoubleProperty(Element(*p, "streamer-audioVolume"), "volume"), expected) << volume;
    }
  }
  for (Pipeline* p : {srt.get(), whip.get()}) {
    p->SetAudioBitrate(96);
    gint bitrate = 0;
    g_object_get(Element(*p, "streamer-audioEncoder"), "bitrate", &bitrate, nullptr);
    EXPECT_EQ(bitrate, 96000);
  }

  srt->SetVideoBitrate(4000);
  EXPECT_EQ(UintProperty(Element(*srt, "streamer-videoEncoder"), "bitrate"), 4000u);
  whip->SetVideoBitrate(3000);
  EXPECT_EQ(UintProperty(Element(*whip, "streamer-videoEncoder"), "bitrate"), 3000u);
  simulcast->SetVideoBitrate(3001);
  EXPECT_EQ(UintProperty(Element(*simulcast, "streamer-videoEncoder1"), "bitrate"), 3001u);
  EXPECT_EQ(UintProperty(Element(*simulcast, "streamer-videoEncoder2"), "bitrate"), 1500u);
  EXPECT_EQ(UintProperty(Element(*simulcast, "streamer-videoEncoder3"), "bitrate"), 750u);

  // A new rate reaches no element: the stream stays 60/1 at the same bitrate.
  srt->SetFps(25.0);
  EXPECT_EQ(UintProperty(Element(*srt, "streamer-videoEncoder"), "bitrate"), 4000u);
  EXPECT_THAT(CapsText(Element(*srt, "streamer-videoConvertScaleCapsfilter")), HasSubstr("framerate=(fraction)60/1"));
  EXPECT_THAT(CapsText(Element(*srt, "streamer-videoSourceCapsfilter")), HasSubstr("framerate=(fraction)60/1"));
}

TEST_F(StreamerPipelineTest, HelperFunctions) {
  EXPECT_EQ(MakeElementNameStdString("streamer-videoEncoder", 0), "streamer-videoEncoder");
  EXPECT_EQ(MakeElementNameStdString("streamer-videoEncoder", 2), "streamer-videoEncoder2");
  for (auto kind : {UserVideoEncoderKind::AppleH264Hardware, UserVideoEncoderKind::X264Software})
    EXPECT_EQ(Select_EffectiveVideoEncoderKind_From_UserVideoEncoderKind(kind),
              EffectiveVideoEncoderKind::H264Hardware);
  EXPECT_EQ(Make_MuxPipelineKind_From_StreamKeyProtocol(StreamKeyProtocol::Srt), MuxPipelineKind::MpegTs);
  EXPECT_EQ(Make_MuxPipelineKind_From_StreamKeyProtocol(StreamKeyProtocol::Rtmp), MuxPipelineKind::Flv);
  EXPECT_THROW(Make_MuxPipelineKind_From_StreamKeyProtocol(StreamKeyProtocol::Whip), CheckException);
}

TEST_F(StreamerPipelineTest, RefusedDestinationBuildsNothingAndKeepsTheUrlOutOfTheMessage) {
  const std::string url = "srt://127.0.0.1:9000?streamid=secret-key&mode=listener";
  try {
    Create(url, StreamKeyProtocol::Srt);
    FAIL() << "no error";
  } catch (const PipelineBuildError& error) {
    EXPECT_THAT(error.what(), Not(HasSubstr("secret-key")));
  }
  EXPECT_THROW(Create("http://whip.example.test/e", StreamKeyProtocol::Whip), PipelineBuildError);
}

// --- streaming -----------------------------------------------------------------------------

// Pushes numbered pictures and audio as the streamer does (PipelineFeed), in real time.
class TestStreamPusher {
 public:
  explicit TestStreamPusher(Pipeline& pipeline) : _pipeline(pipeline), _feed(pipeline) {
    // The machine is judged by the pace of the stream's encoder as well (a simulcast pipeline has
    // one for each layer and is not judged by them).
    if (GstElement* encoder = Element(pipeline, "streamer-videoEncoder")) _lateness.WatchEncoder(encoder);
  }

  bool Play() {
    GstElement* element = GST_ELEMENT(_pipeline.GetGstPipeline());
    if (gst_element_set_state(element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
    // A live pipeline's sinks complete the change only once the first pushed buffers reach them:
    // waiting for that here would only hold the pushes back. The sources are running already.
    GstState state = GST_STATE_NULL;
    gst_element_get_state(element, &state, nullptr, 0);
    return state == GST_STATE_PLAYING || state == GST_STATE_PAUSED;
  }

  // Pushes `count` pictures at `fps` on a grid from now, each once `ready` allows it.
  void Push(int count, double fps) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(i / fps));
      std::this_thread::sleep_until(due);
      _lateness.Note(std::chrono::steady_clock::now() - due);
      PushOne(fps);
    }
  }

  // Pushes `count` pictures as fast as the pipeline takes them: each only once `taken` (the
  // pictures past a stage of the pipeline) counts all but the last `ahead` pushed, so that no queue
  // in front of that stage ever fills (the pipeline's queues drop their oldest buffers when full).
  void PushAsFastAsItTakes(int count, double fps, const std::function<int64_t()>& taken, int ahead) {
    auto deadline = std::chrono::steady_clock::now() + 120s;
    for (int i = 0; i < count; ++i) {
      while (taken() < i - ahead && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      PushOne(fps);
    }
  }

  const Testing::PusherLateness& Lateness() const { return _lateness; }
  int64_t Pushed() const { return _pushed; }

  void EndStream() {
    gst_app_src_end_of_stream(GST_APP_SRC(_pipeline.GetVideoSource()));
    gst_app_src_end_of_stream(GST_APP_SRC(_pipeline.GetAudioSource()));
  }
  void Stop() { gst_element_set_state(GST_ELEMENT(_pipeline.GetGstPipeline()), GST_STATE_NULL); }

 private:
  void PushOne(double fps) {
    int samples = Testing::AudioSamplesOfFrame(_pushed, fps);
    VideoFrame video = Testing::MakeNumberedVideoFrame(static_cast<uint32_t>(_pushed));
    AudioFrame audio = Testing::MakeToneAudioFrame(samples, _samplesPushed);
    EXPECT_TRUE(_feed.PushFrame(video, audio)) << "the pipeline does not play";
    RecycleVideoFrame(std::move(video));
    audio.RecycleBufferIfLastUser();
    _samplesPushed += samples;
    ++_pushed;
  }

  Pipeline& _pipeline;
  PipelineFeed _feed;
  Testing::PusherLateness _lateness;
  int64_t _pushed = 0;
  int64_t _samplesPushed = 0;
};

// The caps that the pad `padName` of `element` has taken, "" until it has taken any.
std::string CurrentCapsText(GstElement* element, const char* padName) {
  GstPad* pad = gst_element_get_static_pad(element, padName);
  GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
  std::string result;
  if (caps) {
    gchar* text = gst_caps_to_string(caps);
    result = text;
    g_free(text);
    gst_caps_unref(caps);
  }
  if (pad) gst_object_unref(pad);
  return result;
}

// Behind the simulcast tee each layer's converter takes pictures of any size. Every layer still
// starts from the whole picture, converted once: the full-size layer is not scaled at all, and the
// smaller layers are scaled down from it rather than the full-size one up from a small one.
TEST_F(StreamerPipelineTest, EverySimulcastLayerStartsFromTheWholePicture) {
  // Nothing answers at the endpoint: the pictures are negotiated and converted before it matters.
  auto pipeline = Create("http://127.0.0.1:9/whip", StreamKeyProtocol::Whip, true);
  TestStreamPusher pusher(*pipeline);
  ASSERT_TRUE(pusher.Play());
  pusher.Push(3, 30.0);
  for (int layer = 1; layer <= 3; ++layer) {
    SCOPED_TRACE(layer);
    GstElement* converter = Element(*pipeline, MakeElementNameStdString("streamer-videoConvertScale", layer));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (CurrentCapsText(converter, "sink").empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    const std::string caps = CurrentCapsText(converter, "sink");
    EXPECT_THAT(caps, AllOf(HasSubstr("width=(int)1920"), HasSubstr("height=(int)1080"),
                            HasSubstr("format=(string)NV12")));
  }
  EXPECT_TRUE(gst_base_transform_is_passthrough(
      GST_BASE_TRANSFORM(Element(*pipeline, MakeElementNameStdString("streamer-videoConvertScale", 1)))));
  pusher.Stop();
}

// The source converter's pictures, 3 MB each, made on the stream's threads and freed at its stop,
// are pages of their own, which go back to the system then (through malloc they stayed in the
// arenas of those threads); GStreamer's default allocator, which belongs to the process, stays.
TEST_F(StreamerPipelineTest, TheSourceConvertersPicturesArePagesOfTheirOwnAndTheDefaultAllocatorStays) {
  GstAllocator* defaultBefore = gst_allocator_find(nullptr);
  auto support = CreateGstreamerSupportUp();
  for (bool simulcast : {false, true}) {
    SCOPED_TRACE(simulcast ? "simulcast" : "one layer");
    // Nothing answers at the endpoint: the pictures are converted before it matters.
    auto pipeline = Create("http://127.0.0.1:9/whip", StreamKeyProtocol::Whip, simulcast);
    Testing::PictureAddresses pictures(Element(*pipeline, "streamer-videoSourceConvert"));
    TestStreamPusher pusher(*pipeline);
    ASSERT_TRUE(pusher.Play());
    pusher.Push(3, 30.0);
    const auto converted = pictures.WaitFor(3, 10s);
    pusher.Stop();
    ASSERT_GE(converted.size(), 3u);
    for (const auto& [data, size] : converted) {
      EXPECT_EQ(size, 1920u * 1080 * 3 / 2);
      EXPECT_TRUE(Testing::IsPageStart(data));
    }
  }
  GstAllocator* defaultAfter = gst_allocator_find(nullptr);
  EXPECT_EQ(defaultAfter, defaultBefore);
  gst_object_unref(defaultAfter);
  gst_object_unref(defaultBefore);
}

// Over SRT to a listener on loopback: the stream keeps the High profile, every pushed picture
// arrives, and the bitrate is the one set: videorate doubles a 30 fps source to the 60/1 the
// encoder is told about (without that the stream carries half the bitrate).
TEST_F(StreamerPipelineTest, StreamsOverSrtAtTheSetBitrate) {
  int port = Testing::PickFreeLoopbackPort(true);
  Testing::SrtListener listener(port);
  auto pipeline = Create("srt://127.0.0.1:" + std::to_string(port), StreamKeyProtocol::Srt, false, 2500);
  TestStreamPusher pusher(*pipeline);
  ASSERT_TRUE(pusher.Play());
  constexpr int kPictures = 150;
  pusher.Push(kPictures, 30.0);
  // Let the tail through the encoder, the mux, the network and the receiver's latency before the
  // connection goes.
  EXPECT_TRUE(listener.WaitUntilQuiet(std::chrono::milliseconds(Testing::SrtListener::kLatencyMs + 300), 10s));
  pusher.Stop();
  listener.Stop();

  MediaStats stats = MediaReceiver::DecodeFile(listener.RecordingPath(), MediaReceiver::Container::MpegTs);
  EXPECT_EQ(stats.videoProfile, "high");
  if (!pusher.Lateness().KeptUp()) GTEST_SKIP() << pusher.Lateness().Describe();
  ASSERT_NE(stats.firstVideoPts, GST_CLOCK_TIME_NONE);
  EXPECT_GE(PicturesArrivedAfterTheFirstSecond(stats, kPictures), (kPictures - 30) * 95 / 100);
  // Skip the first second (the rate control settles) and the tail (still in flight at the stop).
  double kbps = stats.VideoKbps(stats.firstVideoPts + GST_SECOND, stats.firstVideoPts + 4 * GST_SECOND);
  EXPECT_GT(kbps, 2500 * 0.8);
  EXPECT_LT(kbps, 2500 * 1.25);
  Testing::ExpectAudioStartsWithThePictures(stats);
}

TEST_F(StreamerPipelineTest, StreamsOverRtmpIntoARecording) {
  if (!Testing::NginxRtmpServer::IsAvailable()) GTEST_SKIP() << "nginx with its RTMP module is not installed";
  Testing::NginxRtmpServer server;
  auto pipeline = Create(server.LiveUrl("pipelinekey"), StreamKeyProtocol::Rtmp, false, 2500);
  TestStreamPusher pusher(*pipeline);
  ASSERT_TRUE(pusher.Play());
  constexpr int kPictures = 150;
  pusher.Push(kPictures, 30.0);
  // Let the tail through the encoder and the mux before the connection goes.
  std::this_thread::sleep_for(1s);
  pusher.Stop();

  auto recording = MediaReceiver::ReadFile(server.RecordedFilePath("pipelinekey"), MediaReceiver::Container::Flv);
  ASSERT_TRUE(recording->WaitForEndOfStream(60s)) << recording->ErrorQ().value_or("");
  MediaStats stats = recording->Stats();
  EXPECT_EQ(stats.videoProfile, "high");
  if (!pusher.Lateness().KeptUp()) GTEST_SKIP() << pusher.Lateness().Describe();
  EXPECT_GT(stats.AudioSeconds(), (kPictures - 30) / 30.0);
  EXPECT_GE(PicturesArrivedAfterTheFirstSecond(stats, kPictures), (kPictures - 30) * 95 / 100);
}

// A recording's file in a folder of its own under /tmp; both go with it.
struct TemporaryRecordingFile {
  explicit TemporaryRecordingFile(const std::string& fileName) {
    char folderTemplate[] = "/tmp/tamsel-recording-XXXXXX";
    if (!mkdtemp(folderTemplate)) throw std::runtime_error("mkdtemp failed");
    folder = folderTemplate;
    path = folder + "/" + fileName;
  }
  ~TemporaryRecordingFile() {
    std::remove(path.c_str());
    rmdir(folder.c_str());
  }
  TemporaryRecordingFile(const TemporaryRecordingFile&) = delete;
  TemporaryRecordingFile& operator=(const TemporaryRecordingFile&) = delete;

  std::string folder;
  std::string path;
};

// The send pipeline with its sink exchanged for a file: the mux writes into `path` instead of
// sending. The network sink stays in the pipeline, locked in NULL and unlinked.
class FileRecording {
 public:
  FileRecording(Pipeline& pipeline, const std::string& path) {
    GstBin* bin = GST_BIN(pipeline.GetGstPipeline());
    GstElement* mux = gst_bin_get_by_name(bin, "streamer-mux");
    GstElement* networkSink = gst_bin_get_by_name(bin, "streamer-sink");
    gst_element_set_locked_state(networkSink, TRUE);
    gst_element_unlink(mux, networkSink);
    GstElement* fileSink = gst_element_factory_make("filesink", "test-fileSink");
    g_object_set(fileSink, "location", path.c_str(), nullptr);
    gst_bin_add(bin, fileSink);
    EXPECT_TRUE(gst_element_link(mux, fileSink));
    // The bin waits for an end of stream from every sink, the locked one too: the file's own is
    // caught on its way in.
    GstPad* pad = gst_element_get_static_pad(fileSink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &StaticNoteEndOfStream, this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(networkSink);
    gst_object_unref(mux);
  }

  bool WaitForEndOfStream(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _ended; });
  }

 private:
  static GstPadProbeReturn StaticNoteEndOfStream(GstPad*, GstPadProbeInfo* info, gpointer selfVp) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
    auto* self = static_cast<FileRecording*>(selfVp);
    std::lock_guard lock(self->_mutex);
    self->_ended = true;
    self->_changed.notify_all();
    return GST_PAD_PROBE_OK;
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  bool _ended = false;
};

// Counts the pictures that leave one pad of the pipeline, for pushing no faster than it takes them.
class PictureCounter {
 public:
  PictureCounter(const Pipeline& pipeline, const char* elementName, const char* padName) {
    GstPad* pad = gst_element_get_static_pad(Element(pipeline, elementName), padName);
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer count) {
          ++*static_cast<std::atomic<int64_t>*>(count);
          return GST_PAD_PROBE_OK;
        },
        &_count, nullptr);
    gst_object_unref(pad);
  }
  int64_t Count() const { return _count.load(); }

 private:
  std::atomic<int64_t> _count{0};
};

// The send pipeline fed as fast as it encodes, into a file: nothing here depends on real time, so
// the recording is judged on any machine, however busy. Every picture arrives, on its own slot of
// the 30 fps grid turned into 60/1, at the bitrate set, with the audio on the same time line.
TEST_F(StreamerPipelineTest, RecordsEveryPictureOnItsSlotWhenFedAsFastAsItEncodes) {
  const TemporaryRecordingFile file("stream.ts");
  {
    auto pipeline = Create("srt://127.0.0.1:9", StreamKeyProtocol::Srt, false, 2500);
    FileRecording recording(*pipeline, file.path);
    PictureCounter encoded(*pipeline, "streamer-videoEncoder", "src");
    TestStreamPusher pusher(*pipeline);
    ASSERT_TRUE(pusher.Play());
    constexpr int kPictures = 120;
    // The encoder takes two pictures of 60/1 for each one pushed at 30 fps.
    pusher.PushAsFastAsItTakes(kPictures, 30.0, [&] { return encoded.Count() / 2; }, 4);
    pusher.EndStream();
    EXPECT_TRUE(recording.WaitForEndOfStream(120s));
    pusher.Stop();
  }
  MediaStats stats = MediaReceiver::DecodeFile(file.path, MediaReceiver::Container::MpegTs);

  constexpr uint32_t kPictures = 120;
  EXPECT_EQ(stats.videoProfile, "high");
  ASSERT_FALSE(stats.pictureIds.empty());
  // Every picture, each in its own place: a picture stamped onto another's slot is dropped. The
  // mux of a live pipeline may let the very first one go (it is late before the encoder has
  // started), nothing after it.
  const uint32_t first = *stats.pictureIds.begin();
  EXPECT_LE(first, 1u);
  std::string missing;
  for (uint32_t id = first; id < kPictures; ++id) {
    if (!stats.pictureIds.count(id)) missing += " " + std::to_string(id);
  }
  EXPECT_EQ(missing, "") << "pictures missing";
  // 60/1: each picture twice, on the grid of its slots (the start may lose a frame or two).
  const int arrived = static_cast<int>(kPictures - first);
  EXPECT_NEAR(stats.decodedPictures, 2 * arrived, 4);
  ASSERT_NE(stats.lastVideoPts, GST_CLOCK_TIME_NONE);
  EXPECT_NEAR(double(stats.lastVideoPts - stats.firstVideoPts) / GST_SECOND, (2 * arrived - 1) / 60.0, 4.0 / 60);
  double kbps = stats.VideoKbps(stats.firstVideoPts + GST_SECOND, stats.firstVideoPts + 3500 * GST_MSECOND);
  EXPECT_GT(kbps, 2500 * 0.8);
  EXPECT_LT(kbps, 2500 * 1.25);
  Testing::ExpectAudioStartsWithThePictures(stats);
  Testing::ExpectAudioEndsWithThePictures(stats);
  EXPECT_NEAR(stats.AudioSeconds(), kPictures / 30.0, 0.1);
}

// Makes every conversion of a picture in the pipeline take `duration` at least, as converting 1080p
// does on a machine whose cores are busy: each converted picture is held at the converter's source
// pad until that long after it came in. A converter that passes its pictures through untouched is
// not slowed.
class SlowPictureConversions {
 public:
  SlowPictureConversions(const Pipeline& pipeline, std::chrono::milliseconds duration) {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline.GetGstPipeline()));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      if (FactoryName(element) == "videoconvertscale") {
        _converters.push_back(std::make_unique<Converter>(element, duration));
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
  }
  // The pipeline must have stopped first: its threads run the probes.
  ~SlowPictureConversions() = default;
  size_t ConverterCount() const { return _converters.size(); }

 private:
  struct Converter {
    Converter(GstElement* converter, std::chrono::milliseconds duration)
        : element(converter),
          sinkPad(gst_element_get_static_pad(converter, "sink")),
          sourcePad(gst_element_get_static_pad(converter, "src")),
          duration(duration) {
      inProbe = gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, &StaticHandleIn, this, nullptr);
      outProbe = gst_pad_add_probe(sourcePad, GST_PAD_PROBE_TYPE_BUFFER, &StaticHandleOut, this, nullptr);
    }
    ~Converter() {
      gst_pad_remove_probe(sinkPad, inProbe);
      gst_pad_remove_probe(sourcePad, outProbe);
      gst_object_unref(sinkPad);
      gst_object_unref(sourcePad);
    }
    // The converter's streaming thread runs both probes, one picture after the other.
    static GstPadProbeReturn StaticHandleIn(GstPad*, GstPadProbeInfo*, gpointer selfVp) {
      static_cast<Converter*>(selfVp)->pictureIn = std::chrono::steady_clock::now();
      return GST_PAD_PROBE_OK;
    }
    static GstPadProbeReturn StaticHandleOut(GstPad*, GstPadProbeInfo*, gpointer selfVp) {
      auto* self = static_cast<Converter*>(selfVp);
      if (!gst_base_transform_is_passthrough(GST_BASE_TRANSFORM(self->element)))
        std::this_thread::sleep_until(self->pictureIn + self->duration);
      return GST_PAD_PROBE_OK;
    }

    GstElement* element;
    GstPad* sinkPad;
    GstPad* sourcePad;
    std::chrono::milliseconds duration;
    std::chrono::steady_clock::time_point pictureIn;
    gulong inProbe = 0, outProbe = 0;
  };
  std::vector<std::unique_ptr<Converter>> _converters;
};

// A busy machine takes most of a 30 fps picture's interval to convert it to the encoder's format,
// more than a slot of the 60/1 stream. Every picture still arrives, with its audio: each is
// converted once, on a thread other than the encoder's, whose time the stream needs for encoding
// its 60 pictures a second.
TEST_F(StreamerPipelineTest, EveryPictureArrivesWhenConvertingOneTakesMostOfItsInterval) {
  constexpr auto kConversion = 24ms;
  constexpr int kPictures = 150;
  const TemporaryRecordingFile file("stream.ts");
  std::optional<std::string> tooBusy;
  {
    auto pipeline = Create("srt://127.0.0.1:9", StreamKeyProtocol::Srt, false, 2500);
    FileRecording recording(*pipeline, file.path);
    SlowPictureConversions slow(*pipeline, kConversion);
    ASSERT_GT(slow.ConverterCount(), 0u);
    TestStreamPusher pusher(*pipeline);
    ASSERT_TRUE(pusher.Play());
    pusher.Push(kPictures, 30.0);
    pusher.EndStream();
    EXPECT_TRUE(recording.WaitForEndOfStream(60s));
    pusher.Stop();
    if (!pusher.Lateness().KeptUp()) tooBusy = pusher.Lateness().Describe();
  }
  MediaStats stats = MediaReceiver::DecodeFile(file.path, MediaReceiver::Container::MpegTs);
  if (tooBusy) GTEST_SKIP() << *tooBusy;

  ASSERT_FALSE(stats.pictureIds.empty());
  // A live mux may let the very first picture go (it is late before the encoder has started).
  const uint32_t first = *stats.pictureIds.begin();
  EXPECT_LE(first, 1u);
  std::string missing;
  for (uint32_t id = first; id < uint32_t(kPictures); ++id) {
    if (!stats.pictureIds.count(id)) missing += " " + std::to_string(id);
  }
  EXPECT_EQ(missing, "") << "pictures missing";
  Testing::ExpectAudioStartsWithThePictures(stats);
  Testing::ExpectAudioEndsWithThePictures(stats);
}

// Holds the pictures at one pad of the pipeline, as a machine too busy to run the thread behind it
// does, until released.
class Stall {
 public:
  Stall(const Pipeline& pipeline, const char* elementName, const char* padName)
      : _pad(gst_element_get_static_pad(Element(pipeline, elementName), padName)) {
    _probeId = gst_pad_add_probe(
        _pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
  }
  ~Stall() {
    Release();
    gst_object_unref(_pad);
  }
  void Release() {
    if (_probeId) gst_pad_remove_probe(_pad, _probeId);
    _probeId = 0;
  }

 private:
  GstPad* _pad;
  gulong _probeId = 0;
};

// Waits until the source has handed every picture on (the queue behind it never blocks).
bool WaitUntilTheSourceIsEmpty(const Pipeline& pipeline, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    guint64 queued = 1;
    g_object_get(pipeline.GetVideoSource(), "current-level-buffers", &queued, nullptr);
    if (queued == 0) {
      std::this_thread::sleep_for(200ms);  // the last one into the queue
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// While a busy machine keeps the pipeline's threads from running, 1080p pictures wait: in the
// source for half a second of the stream, in front of the encoder for one second, however many
// bytes that is. Older ones go, so the stream falls no further behind.
TEST_F(StreamerPipelineTest, PicturesWaitOutAStallOfTheSourceOrTheEncoder) {
  const struct {
    const char* element;  // whose pad stalls
    const char* pad;
    int pushed;           // at 30 fps during the stall
    int keptFrom;         // every picture from this one on arrives
    int lostUpTo;         // none from the fifth one up to this one does (the stall holds the first few)
  } cases[] = {
      // 0.4 s in the source's own queue: all of them (a live mux may let the very first go).
      {"streamer-videoSource", "src", 12, 1, 0},
      // Two thirds of a second in front of the encoder: all of them.
      {"streamer-videoEncoder", "sink", 20, 1, 0},
      // A second and a half: the last second of them.
      {"streamer-videoEncoder", "sink", 45, 17, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.element) + ", " + std::to_string(c.pushed) + " pictures");
    const TemporaryRecordingFile file("stream.ts");
    {
      auto pipeline = Create("srt://127.0.0.1:9", StreamKeyProtocol::Srt, false, 2500);
      FileRecording recording(*pipeline, file.path);
      Stall stall(*pipeline, c.element, c.pad);
      TestStreamPusher pusher(*pipeline);
      ASSERT_TRUE(pusher.Play());
      // As fast as the source hands the pictures on (it converts each one first): a stalled source
      // takes them all into its own queue.
      PictureCounter handedOn(*pipeline, "streamer-videoSourceConvert", "src");
      const bool sourceStalls = std::string(c.element) == "streamer-videoSource";
      pusher.PushAsFastAsItTakes(c.pushed, 30.0, [&] { return sourceStalls ? int64_t{1} << 40 : handedOn.Count(); }, 2);
      if (std::string(c.element) != "streamer-videoSource") {
        EXPECT_TRUE(WaitUntilTheSourceIsEmpty(*pipeline, 10s));
      }
      stall.Release();
      pusher.EndStream();
      EXPECT_TRUE(recording.WaitForEndOfStream(120s));
      pusher.Stop();
    }
    MediaStats stats = MediaReceiver::DecodeFile(file.path, MediaReceiver::Container::MpegTs);

    std::string missing, kept;
    for (int id = c.keptFrom; id < c.pushed; ++id) {
      if (!stats.pictureIds.count(uint32_t(id))) missing += " " + std::to_string(id);
    }
    for (int id = 4; id <= c.lostUpTo; ++id) {
      if (stats.pictureIds.count(uint32_t(id))) kept += " " + std::to_string(id);
    }
    EXPECT_EQ(missing, "") << "pictures lost within what the stalled part holds";
    EXPECT_EQ(kept, "") << "pictures kept beyond what the stalled part holds";
  }
}

// Holds the first picture that leaves the encoder for `delay`, as a busy machine encoding the
// stream's first key frame does, while the audio goes on. It notes how late the encoder itself put
// that picture out, behind its time on the pipeline's clock.
class LateFirstPicture {
 public:
  LateFirstPicture(const Pipeline& pipeline, std::chrono::milliseconds delay)
      : _pad(gst_element_get_static_pad(Element(pipeline, "streamer-videoEncoder"), "src")), _delay(delay) {
    _probeId = gst_pad_add_probe(_pad, GST_PAD_PROBE_TYPE_BUFFER, &StaticHoldTheFirst, this, nullptr);
  }
  ~LateFirstPicture() {
    gst_pad_remove_probe(_pad, _probeId);
    gst_object_unref(_pad);
  }

  // The encoder's own lateness with the first picture; zero before it came.
  std::chrono::milliseconds EncoderLateness() const { return std::chrono::milliseconds(_encoderLatenessMs.load()); }

 private:
  static GstPadProbeReturn StaticHoldTheFirst(GstPad* pad, GstPadProbeInfo* info, gpointer selfVp) {
    auto* self = static_cast<LateFirstPicture*>(selfVp);
    if (self->_held.exchange(true)) return GST_PAD_PROBE_OK;
    GstClockTime now = gst_element_get_current_running_time(GST_PAD_PARENT(pad));
    GstClockTime due = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
    if (GST_CLOCK_TIME_IS_VALID(now) && GST_CLOCK_TIME_IS_VALID(due) && now > due)
      self->_encoderLatenessMs = static_cast<int64_t>((now - due) / GST_MSECOND);
    std::this_thread::sleep_for(self->_delay);
    return GST_PAD_PROBE_OK;
  }

  GstPad* _pad;
  std::chrono::milliseconds _delay;
  std::atomic<bool> _held{false};
  std::atomic<int64_t> _encoderLatenessMs{0};
  gulong _probeId = 0;
};

// FLV keeps its timestamps increasing across audio and video: a first key frame that leaves the
// encoder late still arrives on its own time, beside the audio that starts with it, rather than
// restamped behind the audio written before it. A machine so busy that the encoder alone put the
// picture out later than the bound below (the hold and it together near what the mux waits) is not
// judged.
TEST_F(StreamerPipelineTest, AKeyFrameEncodedLateKeepsItsTimeBesideItsAudioInFlv) {
  constexpr auto kHold = 100ms;
  constexpr auto kEncoderLatenessJudged = 150ms;
  const TemporaryRecordingFile file("stream.flv");
  std::optional<std::string> tooBusy;
  {
    auto pipeline = Create("rtmp://127.0.0.1:9/live/key", StreamKeyProtocol::Rtmp, false, 2500);
    FileRecording recording(*pipeline, file.path);
    LateFirstPicture late(*pipeline, kHold);
    TestStreamPusher pusher(*pipeline);
    ASSERT_TRUE(pusher.Play());
    pusher.Push(30, 30.0);
    pusher.EndStream();
    EXPECT_TRUE(recording.WaitForEndOfStream(60s));
    pusher.Stop();
    if (!pusher.Lateness().KeptUp()) {
      tooBusy = pusher.Lateness().Describe();
    } else if (late.EncoderLateness() > kEncoderLatenessJudged) {
      tooBusy = "The encoder put out the first picture " + std::to_string(late.EncoderLateness().count()) +
                " ms after its time: the machine was too busy to judge the mux";
    }
  }
  MediaStats stats = MediaReceiver::DecodeFile(file.path, MediaReceiver::Container::Flv);
  // Whatever the machine's speed, the held picture and the sound reached the recording.
  ASSERT_FALSE(stats.pictureIds.empty());
  EXPECT_GT(stats.audioSamples, 0);
  if (!Testing::JudgesTimingInThisBuild()) return;
  if (tooBusy) GTEST_SKIP() << *tooBusy;
  Testing::ExpectAudioStartsWithThePictures(stats);
}

// Holds the encoder's first picture at its output until Release(), as the encoder's start does on a
// busy machine: the pictures pushed meanwhile wait in front of it, while their audio goes on to the
// mux.
class EncoderHeldAtItsFirstPicture {
 public:
  explicit EncoderHeldAtItsFirstPicture(const Pipeline& pipeline)
      : _pad(gst_element_get_static_pad(Element(pipeline, "streamer-videoEncoder"), "src")) {
    _probeId = gst_pad_add_probe(_pad, GST_PAD_PROBE_TYPE_BUFFER, &StaticWaitForRelease, this, nullptr);
  }
  // Before the pipeline stops: its streaming thread may wait here.
  ~EncoderHeldAtItsFirstPicture() {
    Release();
    gst_pad_remove_probe(_pad, _probeId);
    gst_object_unref(_pad);
  }

  void Release() {
    std::lock_guard lock(_mutex);
    _released = true;
    _changed.notify_all();
  }

 private:
  static GstPadProbeReturn StaticWaitForRelease(GstPad*, GstPadProbeInfo*, gpointer selfVp) {
    auto* self = static_cast<EncoderHeldAtItsFirstPicture*>(selfVp);
    std::unique_lock lock(self->_mutex);
    self->_changed.wait(lock, [&] { return self->_released; });
    return GST_PAD_PROBE_OK;
  }

  GstPad* _pad;
  gulong _probeId = 0;
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _released = false;
};

// The numbered pictures of a 30 fps source that landed away from their own times, counted from the
// first audio: "number@milliseconds" each. The 60/1 stream shows a picture on the slots nearest its
// time, one interval of 60/1 to either side at most; FLV stamps whole milliseconds.
std::string PicturesAwayFromTheirTimes(const MediaStats& stats) {
  constexpr GstClockTimeDiff kAllowed = GST_SECOND / 60 + 2 * GST_MSECOND;
  std::string away;
  for (auto [pts, id] : stats.numberedPictures) {
    GstClockTimeDiff atTime = GST_CLOCK_DIFF(stats.firstAudioPts, pts);
    auto ownTime = static_cast<GstClockTimeDiff>(gst_util_uint64_scale(id, GST_SECOND, 30));
    if (std::abs(atTime - ownTime) > kAllowed)
      away += " " + std::to_string(id) + "@" + std::to_string(atTime / GST_MSECOND);
  }
  return away;
}

// RTMP peers need timestamps that never go back across audio and video, so the FLV mux interleaves
// the two. An encoder that starts slowly on a busy machine puts its first picture out long after
// the audio of its time has reached the mux, and the pictures behind it later still; each one keeps
// its own time beside its audio, however late it comes. The hold lasts long past what a mux timed by
// the clock would wait, and the pictures held stay within what the queues in front of the mux keep.
// Nothing here depends on the machine's speed.
TEST_F(StreamerPipelineTest, PicturesOfALateEncoderStartKeepTheirTimesBesideTheirAudioInFlv) {
  constexpr int kPictures = 60;
  constexpr int kPicturesHeld = 20;  // two thirds of a second, less than the queues keep
  const TemporaryRecordingFile file("stream.flv");
  {
    auto pipeline = Create("rtmp://127.0.0.1:9/live/key", StreamKeyProtocol::Rtmp, false, 2500);
    FileRecording recording(*pipeline, file.path);
    EncoderHeldAtItsFirstPicture held(*pipeline);
    PictureCounter converted(*pipeline, "streamer-videoSourceConvert", "src");
    PictureCounter encoded(*pipeline, "streamer-videoEncoder", "src");
    TestStreamPusher pusher(*pipeline);
    // Pushed into at once, as the streamer does: a live pipeline has its running time from the
    // start, though it reaches PLAYING only once data has come to its sink.
    ASSERT_NE(gst_element_set_state(GST_ELEMENT(pipeline->GetGstPipeline()), GST_STATE_PLAYING),
              GST_STATE_CHANGE_FAILURE);
    // No faster than the source converts them, so that its own queue never drops one.
    pusher.PushAsFastAsItTakes(kPicturesHeld, 30.0, [&] { return converted.Count(); }, 2);
    std::this_thread::sleep_for(800ms);  // long past the pictures' times on the clock
    held.Release();
    // The encoder takes two pictures of 60/1 for each one pushed at 30 fps.
    pusher.PushAsFastAsItTakes(
        kPictures - kPicturesHeld, 30.0, [&] { return encoded.Count() / 2 - kPicturesHeld; }, 4);
    pusher.EndStream();
    EXPECT_TRUE(recording.WaitForEndOfStream(60s));
    pusher.Stop();
  }
  MediaStats stats = MediaReceiver::DecodeFile(file.path, MediaReceiver::Container::Flv);

  std::string missing;
  for (uint32_t id = 0; id < kPictures; ++id) {
    if (!stats.pictureIds.count(id)) missing += " " + std::to_string(id);
  }
  EXPECT_EQ(missing, "") << "pictures missing";
  EXPECT_EQ(PicturesAwayFromTheirTimes(stats), "") << "pictures restamped away from their own times";
  Testing::ExpectAudioStartsWithThePictures(stats);
  Testing::ExpectAudioEndsWithThePictures(stats);
}
}  // namespace
}  // namespace Tamsel::StreamerNs
