// The WHIP sink's send gate as its pads see it, driven by hand: RTP packets pushed into its request
// pads from pads of the test's own, the element's clock a test clock, and the connection stood in
// for by OpenWhipSinkSendGateForTesting. No session, no network, no judgement of real time: a push
// that must wait in the gate is made on a thread of its own, and only its end is waited for.
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "06-Common/WhipSendGate.h"
#include "06-Common/WhipSink.h"

namespace Tamsel {
namespace {

using namespace std::chrono_literals;

constexpr GstClockTime Ms(int milliseconds) { return GstClockTime(milliseconds) * GST_MSECOND; }

// How long a push that must end is given: it ends at once, or it waits for a clock that stands.
constexpr auto kEndsSoon = 10s;

constexpr int kVideoPayloadType = 97;
constexpr int kAudioPayloadType = 96;

// A packet as it passed the gate.
struct Passed {
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  bool startsKeyFrame = false;
  bool endsPicture = false;
  bool operator==(const Passed&) const = default;
};

Passed KeyFrameAt(int milliseconds) { return {Ms(milliseconds), true, true}; }
Passed PictureAt(int milliseconds) { return {Ms(milliseconds), false, true}; }
Passed SoundAt(int milliseconds) { return {Ms(milliseconds), true, false}; }

void PrintTo(const Passed& passed, std::ostream* out) {
  *out << (passed.pts == GST_CLOCK_TIME_NONE ? -1 : int64_t(passed.pts / GST_MSECOND)) << " ms"
       << (passed.startsKeyFrame ? " key" : "") << (passed.endsPicture ? " end" : "");
}

// One RTP stream into the sink: a source pad of ours linked to one of its request pads. What the
// gate lets through is recorded and goes no further (webrtcbin has no session to send it in), and
// so are the upstream events that the sink sends towards the encoder.
class TestStream {
 public:
  TestStream(GstElement* sink, bool video) : _video(video) {
    _sinkPad = gst_element_request_pad_simple(sink, "sink_%u");
    _source = gst_pad_new(video ? "video" : "audio", GST_PAD_SRC);
    g_object_set_data(G_OBJECT(_source), "stream", this);
    gst_pad_set_event_function(_source, &StaticHandleUpstreamEvent);
    gst_pad_set_active(_source, TRUE);
    EXPECT_EQ(gst_pad_link(_source, _sinkPad), GST_PAD_LINK_OK);
    // Behind the gate's own probe, which the sink added first.
    gst_pad_add_probe(_sinkPad,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &StaticRecord, this, nullptr);
    gst_pad_push_event(_source, gst_event_new_stream_start(video ? "video" : "audio"));
    gst_pad_push_event(_source, gst_event_new_caps(MakeCaps()));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(_source, gst_event_new_segment(&segment));
  }
  ~TestStream() {
    gst_pad_set_active(_source, FALSE);
    gst_object_unref(_source);
    if (_sinkPad != nullptr) gst_object_unref(_sinkPad);
  }

  GstPad* SinkPad() const { return _sinkPad; }
  GstPad* Source() const { return _source; }

  // The next packet of the stream, stamped `pts`.
  GstBuffer* MakePacket(GstClockTime pts, bool startsKeyFrame, bool endsPicture) {
    GstBuffer* buffer = gst_rtp_buffer_new_allocate(8, 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, _video ? kVideoPayloadType : kAudioPayloadType);
    gst_rtp_buffer_set_ssrc(&rtp, _video ? 0x1111 : 0x2222);
    gst_rtp_buffer_set_seq(&rtp, _sequence++);
    gst_rtp_buffer_set_marker(&rtp, endsPicture);
    gst_rtp_buffer_unmap(&rtp);
    GST_BUFFER_PTS(buffer) = pts;
    if (_video && !startsKeyFrame) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    return buffer;
  }

  GstFlowReturn Push(GstBuffer* buffer) { return gst_pad_push(_source, buffer); }
  GstFlowReturn PushPicture(int milliseconds, bool keyFrame = false) {
    return Push(MakePacket(Ms(milliseconds), keyFrame, true));
  }
  GstFlowReturn PushSound(int milliseconds) { return Push(MakePacket(Ms(milliseconds), true, false)); }

  // The sink gives the pad back.
  void Release(GstElement* sink) {
    gst_element_release_request_pad(sink, _sinkPad);
    gst_object_unref(std::exchange(_sinkPad, nullptr));
  }

  std::vector<Passed> PassedPackets() {
    std::lock_guard lock(_mutex);
    return _passed;
  }
  // The key frames asked for upstream, as the running times named ("none": the next picture).
  std::vector<GstClockTime> KeyFramesAskedFor() {
    std::lock_guard lock(_mutex);
    return _keyFramesAskedFor;
  }

  // Passes the upstream events that the sink sends on to `forward` from now on.
  void ForwardUpstreamEvents(std::function<void(GstEvent*)> forward) {
    std::lock_guard lock(_mutex);
    _forward = std::move(forward);
  }

 private:
  GstCaps* MakeCaps() const {
    return _video ? gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                        G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload",
                                        G_TYPE_INT, kVideoPayloadType, nullptr)
                  : gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                        G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, 48000, "payload",
                                        G_TYPE_INT, kAudioPayloadType, nullptr);
  }

  void Record(GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    bool marker = false;
    if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      marker = gst_rtp_buffer_get_marker(&rtp);
      gst_rtp_buffer_unmap(&rtp);
    }
    std::lock_guard lock(_mutex);
    _passed.push_back({GST_BUFFER_PTS(buffer), !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT), marker});
  }

  static GstPadProbeReturn StaticRecord(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* stream = static_cast<TestStream*>(self);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      stream->Record(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      for (guint i = 0; i < gst_buffer_list_length(list); ++i) stream->Record(gst_buffer_list_get(list, i));
    }
    // No further: the sink's webrtcbin is not running.
    return GST_PAD_PROBE_DROP;
  }

  static gboolean StaticHandleUpstreamEvent(GstPad* pad, GstObject*, GstEvent* event) {
    auto* stream = static_cast<TestStream*>(g_object_get_data(G_OBJECT(pad), "stream"));
    std::function<void(GstEvent*)> forward;
    if (gst_video_event_is_force_key_unit(event)) {
      GstClockTime runningTime = GST_CLOCK_TIME_NONE;
      gboolean allHeaders = FALSE;
      guint count = 0;
      gst_video_event_parse_upstream_force_key_unit(event, &runningTime, &allHeaders, &count);
      EXPECT_TRUE(allHeaders) << "the key frame must carry the stream's parameter sets";
      std::lock_guard lock(stream->_mutex);
      stream->_keyFramesAskedFor.push_back(runningTime);
      forward = stream->_forward;
    }
    if (forward) {
      forward(event);
    } else {
      gst_event_unref(event);
    }
    return TRUE;
  }

  const bool _video;
  GstPad* _sinkPad = nullptr;
  GstPad* _source = nullptr;
  uint16_t _sequence = 1000;
  std::mutex _mutex;
  std::vector<Passed> _passed;
  std::vector<GstClockTime> _keyFramesAskedFor;
  std::function<void(GstEvent*)> _forward;
};

// Pushes made on a thread of their own, as a stream's thread makes them, since they may wait in
// the gate. Pushes that have not ended when a test is done are let go by `release`.
class BackgroundPushes {
 public:
  BackgroundPushes(std::function<void()> pushes, std::function<void()> release)
      : _release(std::move(release)), _done(std::async(std::launch::async, std::move(pushes))) {}
  ~BackgroundPushes() {
    if (!Ended(0ms)) _release();
  }
  bool Ended(std::chrono::milliseconds limit = kEndsSoon) {
    return _done.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::function<void()> _release;
  std::future<void> _done;
};

class WhipSinkGateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(RegisterWhipSinkIfMissing());
  }

  void SetUp() override {
    _sink = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("whipsink", nullptr)));
    ASSERT_NE(_sink, nullptr);
    // Running time is the test clock's time.
    _clock = gst_test_clock_new();
    gst_element_set_clock(_sink, _clock);
    gst_element_set_base_time(_sink, 0);
  }

  void TearDown() override {
    _streams.clear();
    gst_object_unref(_sink);
    gst_object_unref(_clock);
  }

  TestStream& AddStream(bool video) { return *_streams.emplace_back(std::make_unique<TestStream>(_sink, video)); }
  void SetTime(int milliseconds) { gst_test_clock_set_time(GST_TEST_CLOCK(_clock), Ms(milliseconds)); }
  // Whatever waits in the gate gives up by the clock.
  void LetEverythingGo() { SetTime(3600 * 1000); }
  BackgroundPushes InBackground(std::function<void()> pushes) {
    return BackgroundPushes(std::move(pushes), [this] { LetEverythingGo(); });
  }
  // The connection comes up now.
  void Connect(int milliseconds) {
    SetTime(milliseconds);
    OpenWhipSinkSendGateForTesting(_sink);
  }

  // Whether a thread is in the middle of a push into `pad` (as one waiting in the gate is), or
  // `pushes` end first.
  static bool WaitsIn(GstPad* pad, BackgroundPushes& pushes) {
    const auto deadline = std::chrono::steady_clock::now() + kEndsSoon;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!GST_PAD_STREAM_TRYLOCK(pad)) return true;
      GST_PAD_STREAM_UNLOCK(pad);
      if (pushes.Ended(1ms)) return false;
    }
    return false;
  }

  GstElement* _sink = nullptr;
  GstClock* _clock = nullptr;
  std::vector<std::unique_ptr<TestStream>> _streams;
};

const int kHoldMs = int(Whip::SendGate::kMaxAudioHold / GST_MSECOND);

// A stream's caps say that it carries video before its first packet comes: a connection that is up
// before that packet must not let the sound start ahead of the pictures to come.
TEST_F(WhipSinkGateTest, AVideoStreamHoldsTheSoundBackFromItsCapsOn) {
  TestStream& video = AddStream(true);
  TestStream& audio = AddStream(false);
  Connect(1000);
  SetTime(1010);
  BackgroundPushes sound = InBackground([&] { audio.PushSound(1000); });
  const bool soundWaited = WaitsIn(audio.SinkPad(), sound);
  // The first picture is of 1017: the sound of 1000 goes with none.
  video.PushPicture(1017, /*keyFrame=*/true);
  ASSERT_TRUE(sound.Ended());
  EXPECT_TRUE(soundWaited) << "the sound did not wait for the pictures";
  EXPECT_EQ(audio.PassedPackets(), std::vector<Passed>{});
  EXPECT_EQ(video.PassedPackets(), std::vector<Passed>{KeyFrameAt(1017)});
}

// An encoder that fell behind at its start hands over pictures stamped well before the connection.
// The first key frame after it starts the pictures, and the sound of its time, which waited for the
// connection instead of being dropped, starts with it.
TEST_F(WhipSinkGateTest, AKeyFrameStampedBeforeTheConnectionStartsThePicturesWithTheSoundOfItsTime) {
  TestStream& video = AddStream(true);
  TestStream& audio = AddStream(false);
  SetTime(400);
  BackgroundPushes sound = InBackground([&] {
    for (int time : {310, 330, 350}) audio.PushSound(time);
  });
  const bool soundWaited = WaitsIn(audio.SinkPad(), sound);
  Connect(500);
  video.PushPicture(300);
  video.PushPicture(317, /*keyFrame=*/true);
  video.PushPicture(333);
  video.PushPicture(350);
  video.PushPicture(367);
  ASSERT_TRUE(sound.Ended());
  EXPECT_TRUE(soundWaited) << "the sound did not wait for the connection";
  EXPECT_EQ(video.PassedPackets(),
            (std::vector<Passed>{KeyFrameAt(317), PictureAt(333), PictureAt(350), PictureAt(367)}));
  EXPECT_EQ(audio.PassedPackets(), (std::vector<Passed>{SoundAt(330), SoundAt(350)}));
}

// A packet that is still on its way through the gate when its pad is released must not bring its
// stream back: the stream would be "sending" with a last picture that never moves on, and every
// later sound would wait the longest hold for it.
TEST_F(WhipSinkGateTest, APacketOnItsWayWhenItsPadGoesBringsNoStreamBack) {
  TestStream& video = AddStream(true);
  TestStream& audio = AddStream(false);
  Connect(1000);
  video.PushPicture(1000, /*keyFrame=*/true);
  SetTime(1010);
  audio.PushSound(1000);
  // A key frame reaches the pad's probe while the pad is being released.
  g_signal_connect(video.SinkPad(), "unlinked", G_CALLBACK(+[](GstPad* pad, GstPad*, TestStream* stream) {
                     gst_pad_chain(pad, stream->MakePacket(Ms(1017), true, true));
                   }),
                   &video);
  video.Release(_sink);

  SetTime(1030);
  BackgroundPushes sound = InBackground([&] { audio.PushSound(1020); });
  const bool soundWentAtOnce = sound.Ended();
  SetTime(1020 + kHoldMs);  // lets a sound go that waits for the frozen picture
  ASSERT_TRUE(sound.Ended());
  EXPECT_TRUE(soundWentAtOnce) << "the sound waited for a stream that is gone";
  EXPECT_EQ(audio.PassedPackets(), (std::vector<Passed>{SoundAt(1000), SoundAt(1020)}));
  EXPECT_EQ(video.PassedPackets(), std::vector<Passed>{KeyFrameAt(1000)});
}

// The payloader hands over a picture's packets as one list: what the gate drops goes out of the list,
// the rest goes on, and a list that loses every packet goes nowhere.
TEST_F(WhipSinkGateTest, APartOfAPacketListIsDropped) {
  TestStream& video = AddStream(true);
  Connect(1000);
  auto pushList = [&](std::vector<GstBuffer*> packets) {
    GstBufferList* list = gst_buffer_list_new();
    for (GstBuffer* packet : packets) gst_buffer_list_add(list, packet);
    return gst_pad_push_list(video.Source(), list);
  };
  EXPECT_EQ(pushList({video.MakePacket(Ms(983), false, false), video.MakePacket(Ms(983), false, true)}), GST_FLOW_OK);
  EXPECT_EQ(video.PassedPackets(), std::vector<Passed>{});
  EXPECT_EQ(pushList({video.MakePacket(Ms(1000), false, true), video.MakePacket(Ms(1017), true, false),
                      video.MakePacket(Ms(1017), false, true)}),
            GST_FLOW_OK);
  EXPECT_EQ(video.PassedPackets(), (std::vector<Passed>{{Ms(1017), true, false}, {Ms(1017), false, true}}));
}

// Sound that waits for its picture gives up its packet when its stream is flushed, though the
// clock stands, so that a flush (as the streamer makes on an error) is never held up by it.
TEST_F(WhipSinkGateTest, SoundWaitingForItsPictureIsReleasedByAFlush) {
  TestStream& video = AddStream(true);
  TestStream& audio = AddStream(false);
  Connect(1000);
  video.PushPicture(1000, /*keyFrame=*/true);
  SetTime(1045);
  BackgroundPushes sound = InBackground([&] { audio.PushSound(1040); });
  ASSERT_TRUE(WaitsIn(audio.SinkPad(), sound)) << "the sound did not wait for its picture";
  gst_pad_push_event(audio.Source(), gst_event_new_flush_start());
  ASSERT_TRUE(sound.Ended());
  gst_pad_push_event(audio.Source(), gst_event_new_flush_stop(TRUE));
  EXPECT_EQ(audio.PassedPackets(), std::vector<Passed>{});
}

// At the connection every video encoder is asked to make the next picture it encodes a key frame,
// not one of the present moment, which an encoder running behind the clock would come to only that
// much later; the key frame it makes starts its stream's pictures. A real encoder and payloader
// stand in front of the sink's video pad, their pictures stamped long before the connection.
TEST_F(WhipSinkGateTest, TheConnectionAsksEachVideoEncoderForTheKeyFrameThatStartsItsPictures) {
  TestStream& video = AddStream(true);
  TestStream& audio = AddStream(false);
  GstHarness* encoder = gst_harness_new_parse(
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=1000 ! rtph264pay config-interval=1 pt=97");
  gst_harness_set_src_caps_str(encoder, "video/x-raw,format=I420,width=64,height=64,framerate=60/1");
  video.ForwardUpstreamEvents([encoder](GstEvent* event) { gst_harness_push_upstream_event(encoder, event); });
  // Encodes the picture of `milliseconds` and hands its packets, and the payloader's segment, to
  // the sink.
  auto encode = [&](int milliseconds) {
    GstBuffer* picture = gst_harness_create_buffer(encoder, 64 * 64 * 3 / 2);
    gst_buffer_memset(picture, 0, 128, 64 * 64 * 3 / 2);
    GST_BUFFER_PTS(picture) = Ms(milliseconds);
    GST_BUFFER_DURATION(picture) = GST_SECOND / 60;
    EXPECT_EQ(gst_harness_push(encoder, picture), GST_FLOW_OK);
    while (GstEvent* event = gst_harness_try_pull_event(encoder)) {
      if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
        gst_pad_push_event(video.Source(), event);
      } else {
        gst_event_unref(event);
      }
    }
    std::vector<Passed> packets;
    while (GstBuffer* packet = gst_harness_try_pull(encoder)) {
      packets.push_back({GST_BUFFER_PTS(packet), !GST_BUFFER_FLAG_IS_SET(packet, GST_BUFFER_FLAG_DELTA_UNIT)});
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp);
      packets.back().endsPicture = gst_rtp_buffer_get_marker(&rtp);
      gst_rtp_buffer_unmap(&rtp);
      video.Push(packet);
    }
    EXPECT_FALSE(packets.empty()) << "the encoder kept the picture of " << milliseconds << " ms";
    return packets;
  };
  auto startsKeyFrame = [](const std::vector<Passed>& packets) {
    return !packets.empty() && packets.front().startsKeyFrame;
  };
  SetTime(950);
  EXPECT_TRUE(startsKeyFrame(encode(100))) << "an encoder starts with a key frame";
  EXPECT_FALSE(startsKeyFrame(encode(117)));
  Connect(1000);
  EXPECT_EQ(video.KeyFramesAskedFor(), std::vector<GstClockTime>{GST_CLOCK_TIME_NONE});
  EXPECT_EQ(audio.KeyFramesAskedFor(), std::vector<GstClockTime>{});
  std::vector<Passed> sent = encode(133);
  EXPECT_TRUE(startsKeyFrame(sent)) << "the key frame asked for did not reach the encoder";
  const std::vector<Passed> next = encode(150);
  EXPECT_FALSE(startsKeyFrame(next));
  sent.insert(sent.end(), next.begin(), next.end());
  EXPECT_EQ(video.PassedPackets(), sent);
  gst_harness_teardown(encoder);
}

}  // namespace
}  // namespace Tamsel
