#include "06-Common/WhipSink.h"

#include <fmt/format.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Support/CoreLoad.h"
#include "Support/LogCapture.h"
#include "Support/MediaReceiver.h"
#include "Support/StreamJudgements.h"
#include "Support/WhipTestEndpoint.h"

namespace Tamsel {
namespace {

using namespace std::chrono_literals;
using Testing::WhipTestEndpoint;

// Stands for whatever the service puts in a stream URL; it must never show up in a message or log.
constexpr const char* kSecretPath = "/whip/publish/secret-token-7f3a";

struct Layer {
  int width;
  int height;
};

// A small sending pipeline: a moving test picture encoded once per layer (H.264, payload type 96)
// and a tone (Opus, 97), each stream on its own pad of the WHIP sink, video first.
//
// The first video stream passes a gate: nothing goes through before the connection is up, then
// exactly `gatedPictures` pictures from the first key frame on, then nothing again. That makes the
// pictures "pushed" to the endpoint an exact number to compare with what it decoded.
class SendPipeline {
 public:
  SendPipeline(const std::string& url, const std::vector<Layer>& layers, int fps, guint timeoutSeconds,
               int gatedPictures = 0, bool namedPads = true)
      : _gatedPictures(gatedPictures) {
    // Named pads ("sink_0", …) or pads requested by template alone, as gst_element_link does.
    auto sinkPad = [namedPads](size_t index) {
      return namedPads ? fmt::format("sink.sink_{}", index) : std::string("sink.");
    };
    const Layer source = layers.front();
    std::string description = fmt::format(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width={},height={},framerate={}/1 ! tee "
        "name=split ",
        source.width, source.height, fps);
    for (size_t i = 0; i < layers.size(); ++i) {
      description += fmt::format(
          "split. ! queue ! videoscale ! videoconvert ! video/x-raw,format=I420,width={},height={} ! "
          "x264enc name=encoder{} tune=zerolatency speed-preset=ultrafast key-int-max={} threads=2 ! "
          "rtph264pay config-interval=1 pt=96 ! {} ",
          layers[i].width, layers[i].height, i, fps, sinkPad(i));
    }
    description += fmt::format(
        "audiotestsrc name=sound is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay "
        "pt=97 ! "
        "{} whipsink name=sink",
        sinkPad(layers.size()));
    GError* error = nullptr;
    _pipeline = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(_pipeline), "sink");
    g_object_set(sink, "whip-endpoint", url.c_str(), "timeout", timeoutSeconds, nullptr);
    gst_object_unref(sink);

    GstBus* bus = gst_element_get_bus(_pipeline);
    gst_bus_set_sync_handler(bus, &StaticNoteConnection, this, nullptr);
    gst_object_unref(bus);
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(_pipeline), "encoder0");
    GstPad* encoded = gst_element_get_static_pad(encoder, "src");
    gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, &StaticGate, this, nullptr);
    gst_object_unref(encoded);
    gst_object_unref(encoder);
  }

  ~SendPipeline() {
    Stop();
    gst_object_unref(_pipeline);
  }

  // A live source puts out its sound after its time, once it has it. The streamer's comes ahead of
  // its time (the muxer hands over each frame's sound with its picture, as the picture's time
  // begins, and sound encodes faster than pictures); this stamps the source's sound `ahead` later
  // than it is made, so that it reaches the sink as the streamer's does. Before Play.
  void StampSoundAhead(std::chrono::milliseconds ahead) {
    _soundAhead = GstClockTime(ahead.count()) * GST_MSECOND;
    GstElement* sound = gst_bin_get_by_name(GST_BIN(_pipeline), "sound");
    GstPad* made = gst_element_get_static_pad(sound, "src");
    gst_pad_add_probe(made, GST_PAD_PROBE_TYPE_BUFFER, &StaticStampAhead, this, nullptr);
    gst_object_unref(made);
    gst_object_unref(sound);
  }

  GstStateChangeReturn Play() { return gst_element_set_state(_pipeline, GST_STATE_PLAYING); }
  void SetTimeout(guint seconds) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(_pipeline), "sink");
    g_object_set(sink, "timeout", seconds, nullptr);
    gst_object_unref(sink);
  }
  void Stop() { gst_element_set_state(_pipeline, GST_STATE_NULL); }

  // The next message of one of `types`, or null after `timeout`. The caller unrefs it.
  GstMessage* WaitForMessage(GstMessageType types, std::chrono::milliseconds timeout = 30s) {
    GstBus* bus = gst_element_get_bus(_pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, timeout.count() * GST_MSECOND, types);
    gst_object_unref(bus);
    return message;
  }

  // The text of the next error, or "" when none comes within `timeout`.
  std::string WaitForError(std::chrono::milliseconds timeout = 30s) {
    GstMessage* message = WaitForMessage(GST_MESSAGE_ERROR, timeout);
    if (message == nullptr) return {};
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = error->message;
    _lastErrorDebug = debug != nullptr ? debug : "";
    g_clear_error(&error);
    g_free(debug);
    gst_message_unref(message);
    return text;
  }

  bool GateDone() const { return _passed.load() >= _gatedPictures; }
  int Passed() const { return _passed.load(); }
  int StreamStarts() const { return _streamStarts.load(); }
  const std::string& LastErrorDebug() const { return _lastErrorDebug; }

 private:
  static GstBusSyncReply StaticNoteConnection(GstBus*, GstMessage* message, gpointer self) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_START)
      static_cast<SendPipeline*>(self)->_streamStarts++;
    return GST_BUS_PASS;
  }

  static GstPadProbeReturn StaticStampAhead(GstPad*, GstPadProbeInfo* info, gpointer selfPointer) {
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    const GstClockTime ahead = static_cast<SendPipeline*>(selfPointer)->_soundAhead;
    if (GST_BUFFER_PTS_IS_VALID(buffer)) GST_BUFFER_PTS(buffer) += ahead;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
  }

  static GstPadProbeReturn StaticGate(GstPad*, GstPadProbeInfo* info, gpointer selfPointer) {
    auto* self = static_cast<SendPipeline*>(selfPointer);
    if (self->_gatedPictures == 0) return GST_PAD_PROBE_OK;
    // Before the connection pictures pass: the sink learns its SSRCs from them and drops them.
    if (self->_streamStarts.load() == 0) return GST_PAD_PROBE_OK;
    bool keyFrame = !GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT);
    if (!self->_open && !keyFrame) return GST_PAD_PROBE_DROP;
    self->_open = true;
    if (self->_passed.load() >= self->_gatedPictures) return GST_PAD_PROBE_DROP;
    self->_passed++;
    return GST_PAD_PROBE_OK;
  }

  GstElement* _pipeline = nullptr;
  const int _gatedPictures;
  GstClockTime _soundAhead = 0;
  bool _open = false;  // streaming thread only
  std::atomic<int> _passed{0};
  std::atomic<int> _streamStarts{0};
  std::string _lastErrorDebug;
};

class WhipSinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(RegisterWhipSinkIfMissing());
  }

  void ExpectNoSecretIn(const std::string& text) {
    EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  }
  void ExpectNoSecretLogged() {
    for (const std::string& line : _log.Messages()) ExpectNoSecretIn(line);
  }

  Testing::LogCapture _log;
};

const Layer k360p{640, 360};
// Time-out for exchanges that must succeed: generous, because under a loaded sanitizer build the
// endpoint's first answer (which makes its DTLS certificate) can take several seconds.
constexpr guint kTimeout = 30;

TEST_F(WhipSinkTest, RegistersOnceAndKeepsAnExistingElement) {
  EXPECT_TRUE(RegisterWhipSinkIfMissing());
  GstElementFactory* factory = gst_element_factory_find("whipsink");
  ASSERT_NE(factory, nullptr);
  GType type = gst_element_factory_get_element_type(factory);
  EXPECT_TRUE(RegisterWhipSinkIfMissing());
  gst_object_unref(factory);
  factory = gst_element_factory_find("whipsink");
  EXPECT_EQ(gst_element_factory_get_element_type(factory), type);
  gst_object_unref(factory);
}

TEST_F(WhipSinkTest, StreamsVideoAndAudioThatArriveDecoded) {
  WhipTestEndpoint endpoint;
  constexpr int kPictures = 60;
  SendPipeline sender(endpoint.Url(kSecretPath), {k360p}, 30, kTimeout, kPictures);
  sender.Play();

  GstMessage* connected = sender.WaitForMessage(GST_MESSAGE_STREAM_START, 60s);
  ASSERT_NE(connected, nullptr) << "never connected";
  gst_message_unref(connected);

  auto stats = endpoint.WaitFor(
      [&](const WhipTestEndpoint::Stats& s) {
        return sender.GateDone() && !s.sessions.empty() && !s.sessions[0].video.empty() &&
               s.sessions[0].video[0].pictures >= kPictures && s.sessions[0].audioSeconds >= 1.0;
      },
      60s);
  ASSERT_EQ(stats.sessions.size(), 1u);
  const auto& session = stats.sessions[0];
  EXPECT_TRUE(session.connected);
  ASSERT_EQ(session.video.size(), 1u);
  EXPECT_EQ(sender.Passed(), kPictures);
  EXPECT_GE(session.video[0].pictures * 100, kPictures * 95) << "decoded " << session.video[0].pictures;
  EXPECT_EQ(session.video[0].width, 640);
  EXPECT_EQ(session.video[0].height, 360);
  EXPECT_GE(session.audioSeconds, 1.0);

  // Stopping ends the session at the endpoint (the Location was relative).
  sender.Stop();
  stats = endpoint.GetStats();
  EXPECT_EQ(stats.deletesReceived, 1);
  EXPECT_TRUE(stats.sessions[0].deleted);
  // One stream-start for the whole run, the one that means "connected".
  EXPECT_EQ(sender.StreamStarts(), 1);
  EXPECT_TRUE(_log.Contains("connected to the WHIP endpoint 127.0.0.1"));
  ExpectNoSecretLogged();
}

// What the receiver records of a live stream. The exchange and the handshake take a while; what
// the sources made meanwhile must not reach the receiver late, in one burst, where the sound would
// run ahead of the pictures and then go back. What the gate does is the same at any picture size:
// a small one leaves the sender and the receiver the cores they need on a machine of two.
TEST_F(WhipSinkTest, SoundAndPicturesStartTogetherAndStayTogetherAtTheReceiver) {
  char folderTemplate[] = "/tmp/tamsel-whipsink-recording-XXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::string folder = folderTemplate;
  WhipTestEndpoint::Options options;
  options.recordPath = folder + "/stream.mkv";
  options.answerDelayMs = 1000;  // as a distant endpoint: the sources run on meanwhile
  WhipTestEndpoint endpoint(options);
  SendPipeline sender(endpoint.Url(kSecretPath), {k360p}, 30, kTimeout);
  // As the streamer's sound, this one reaches the sink ahead of its time, also before the
  // connection: what is stamped after the connection's moment belongs to the stream.
  sender.StampSoundAhead(100ms);
  sender.Play();
  GstMessage* connected = sender.WaitForMessage(GST_MESSAGE_STREAM_START, 60s);
  ASSERT_NE(connected, nullptr) << "never connected";
  gst_message_unref(connected);
  // Whether the machine let the sender and the receiver stream in real time.
  Testing::CoreLoad machine;
  std::this_thread::sleep_for(4s);
  machine.Stop();
  sender.Stop();
  EXPECT_EQ(sender.WaitForError(0ms), "");
  EXPECT_EQ(endpoint.GetStats().deletesAnswered, 1) << "the stop did not end the session";
  endpoint.Stop();
  Testing::MediaStats stats =
      Testing::MediaReceiver::DecodeFile(options.recordPath, Testing::MediaReceiver::Container::Matroska);
  std::filesystem::remove_all(folder);

  ASSERT_GT(stats.decodedPictures, 0);
  EXPECT_GT(stats.audioSamples, 0);
  if (!Testing::JudgesTimingInThisBuild()) return;
  if (!machine.KeptUp()) {
    GTEST_SKIP() << "The machine was too busy to stream in real time (" << machine.Describe()
                 << "): what arrived in real time is not judged";
  }
  Testing::ExpectSoundWithItsPictures(stats, 1.0 / 30);
}

TEST_F(WhipSinkTest, SendsThreeSimulcastLayersOfTheirOwnSizes) {
  WhipTestEndpoint::Options options;
  options.absoluteLocation = true;
  WhipTestEndpoint endpoint(options);
  SendPipeline sender(endpoint.Url(), {{1920, 1080}, {960, 540}, {480, 270}}, 15, kTimeout, 0,
                      /*namedPads=*/false);
  sender.Play();

  constexpr int kPictures = 15;
  const Layer expected[] = {{1920, 1080}, {960, 540}, {480, 270}};
  // A layer decodes with the first layer's parameter sets until its own arrive with its next key
  // frame (later when the receiver linked its decoder after the first one), so each layer's size
  // is waited for as well as its pictures, and the audio as well.
  auto stats = endpoint.WaitFor(
      [&](const WhipTestEndpoint::Stats& s) {
        if (s.sessions.empty() || s.sessions[0].video.size() < 3 || s.sessions[0].audioSeconds == 0) return false;
        for (size_t i = 0; i < 3; ++i) {
          const auto& video = s.sessions[0].video[i];
          if (video.pictures < kPictures || video.width != expected[i].width ||
              video.height != expected[i].height)
            return false;
        }
        return true;
      },
      60s);
  ASSERT_EQ(stats.sessions.size(), 1u);
  const auto& video = stats.sessions[0].video;
  ASSERT_EQ(video.size(), 3u) << "every layer must arrive on a media section of its own";
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(video[i].mline, static_cast<int>(i));
    EXPECT_EQ(video[i].width, expected[i].width);
    EXPECT_EQ(video[i].height, expected[i].height);
    EXPECT_GE(video[i].pictures, kPictures);
  }
  EXPECT_GT(stats.sessions[0].audioSeconds, 0.0);

  sender.Stop();
  EXPECT_EQ(endpoint.GetStats().deletesReceived, 1);
}

// A URL whose port is bound but does not listen: connections are refused at once.
class ClosedPort {
 public:
  ClosedPort() {
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.sin_port);
  }
  ~ClosedPort() { close(_fd); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(_port) + kSecretPath; }

 private:
  int _fd = -1;
  int _port = 0;
};

WhipTestEndpoint::Options Options(const std::function<void(WhipTestEndpoint::Options&)>& change) {
  WhipTestEndpoint::Options options;
  change(options);
  return options;
}

TEST_F(WhipSinkTest, FailedExchangesAreErrorsThatNameTheHostOnly) {
  struct Case {
    const char* name;
    WhipTestEndpoint::Options options;
    guint timeoutSeconds;
    const char* expected;  // the start of the error text
  };
  const Case cases[] = {
      {"refused", Options([](auto& o) { o.refuse = true; }), kTimeout,
       "The WHIP endpoint 127.0.0.1 refused the stream (HTTP 403)."},
      {"slow answer", Options([](auto& o) { o.answerDelayMs = 20000; }), 2,
       "The WHIP endpoint 127.0.0.1 did not answer within 2 s."},
      {"answer without media", Options([](auto& o) { o.spoilAnswer = "empty"; }), kTimeout,
       "The WHIP endpoint 127.0.0.1 sent an answer that cannot be used."},
      {"wrong ICE credentials", Options([](auto& o) { o.spoilAnswer = "ice-password"; }), kTimeout,
       "The connection to the WHIP endpoint 127.0.0.1 failed (ICE)."},
      {"wrong DTLS fingerprint", Options([](auto& o) { o.spoilAnswer = "fingerprint"; }), kTimeout,
       "The connection to the WHIP endpoint 127.0.0.1 failed (DTLS)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhipTestEndpoint endpoint(c.options);
    SendPipeline sender(endpoint.Url(kSecretPath), {k360p}, 30, c.timeoutSeconds);
    sender.Play();
    std::string error = sender.WaitForError(60s);
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error << " / " << sender.LastErrorDebug();
    ExpectNoSecretIn(error);
    ExpectNoSecretIn(sender.LastErrorDebug());
    EXPECT_EQ(sender.StreamStarts(), 0);
    sender.Stop();
  }

  ClosedPort closed;
  SendPipeline unreachable(closed.Url(), {k360p}, 30, 6);
  unreachable.Play();
  std::string error = unreachable.WaitForError();
  EXPECT_EQ(error.rfind("The WHIP endpoint 127.0.0.1 could not be reached: ", 0), 0u) << error;
  unreachable.Stop();

  // Plain http to anything but loopback is refused before any request is made.
  SendPipeline insecure("http://whip.invalid/whip/publish/secret-token-7f3a", {k360p}, 30, 6);
  EXPECT_EQ(insecure.Play(), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ(insecure.WaitForError(), "The WHIP endpoint whip.invalid must be reached over https.");
  insecure.Stop();
  ExpectNoSecretLogged();
}

// An endpoint counts as gone only after five RTCP report intervals of silence: over 25 s.
TEST_F(WhipSinkTest, LongAVanishedEndpointIsAnError) {
  WhipTestEndpoint endpoint(Options([](auto& o) { o.vanishAfterPictures = 120; }));
  SendPipeline sender(endpoint.Url(kSecretPath), {k360p}, 30, kTimeout);
  sender.Play();
  std::string error = sender.WaitForError(90s);
  EXPECT_EQ(error.rfind("The WHIP endpoint 127.0.0.1 stopped receiving the stream", 0), 0u) << error;
  EXPECT_TRUE(endpoint.GetStats().sessions.at(0).vanished);
  EXPECT_EQ(sender.StreamStarts(), 1);
  sender.Stop();
  ExpectNoSecretLogged();
}

TEST_F(WhipSinkTest, StopFinishesWhateverTheEndpointDoes) {
  {
    // A DELETE that is never answered holds the stop for the time-out, no longer.
    WhipTestEndpoint endpoint(Options([](auto& o) { o.deleteDelayMs = 60000; }));
    SendPipeline sender(endpoint.Url(), {k360p}, 30, kTimeout);
    sender.Play();
    GstMessage* connected = sender.WaitForMessage(GST_MESSAGE_STREAM_START, 60s);
    ASSERT_NE(connected, nullptr);
    gst_message_unref(connected);
    sender.SetTimeout(1);
    sender.Stop();
    auto stats = endpoint.GetStats();
    EXPECT_EQ(stats.deletesReceived, 1);
    EXPECT_EQ(stats.deletesAnswered, 0) << "the stop waited for the endpoint's answer";
  }
  {
    // A stop while the offer is still out cancels the exchange, and is no failure.
    WhipTestEndpoint endpoint(Options([](auto& o) { o.answerDelayMs = 60000; }));
    SendPipeline sender(endpoint.Url(), {k360p}, 30, 120);
    sender.Play();
    endpoint.WaitFor([](const WhipTestEndpoint::Stats& s) { return s.posts == 1; });
    sender.Stop();
    EXPECT_EQ(sender.WaitForMessage(GST_MESSAGE_ERROR, 0ms), nullptr);
  }
}

}  // namespace
}  // namespace Tamsel
