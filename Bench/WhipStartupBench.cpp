// WHIP start-up: from the start request to the first picture that the WHIP test endpoint decoded,
// for the streamer (Start with a WHIP URL, frames pushed at 29.97 as the merge thread pushes them)
// and, in the same run against the same endpoint, for a bare sender: the send pipeline's encoders
// and payloaders into a plain webrtcbin, with the least a WHIP client must do (offer once every
// stream has its caps and ICE gathering is complete, POST it, apply the answer). One layer and three
// simulcast layers; the senders take turns, round after round. Beside the total, the median of each
// step as the endpoint saw it (offer arrived, connected, first video RTP in, first RTP of the
// full-size picture out of its jitter buffer, first picture decoded) shows where a difference goes.
// A receiver's jitter buffer holds the first packet of a stream for its latency (200 ms at
// webrtcbin's defaults) unless what comes next makes it start over, as a jump in the sequence
// numbers behind a stale first packet does.
//
//   build/Bench/tamsel-whip-startup-bench [--rounds=5]
//
// The endpoint is polled every few milliseconds, which bounds the resolution. The machine is shared
// and noisy: read the ratios.
#include <curl/curl.h>
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "06-Common/Streamer.h"
#include "06-Common/StreamerPipeline.h"
#include "06-Common/StreamerTestFrames.h"
#include "Settings/GstreamerSupport.h"
#include "StreamService/StreamUrlFetcher.h"
#include "Support/WhipTestEndpoint.h"

namespace {

using namespace Tamsel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kVideoBitrate = 2500;
constexpr double kSourceFps = 30000.0 / 1001.0;

// Pushes numbered BGRA frames with their audio at 29.97 to `push` until destroyed.
class FramePusher {
 public:
  using Push = std::function<void(const VideoFrame&, const AudioFrame&)>;
  explicit FramePusher(Push push) : _thread([this, push = std::move(push)] { Run(push); }) {}
  ~FramePusher() {
    _stop = true;
    _thread.join();
  }

 private:
  void Run(const Push& push) {
    const auto start = Clock::now();
    int64_t firstSample = 0;
    for (int n = 0; !_stop; ++n) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(n / kSourceFps)));
      const int samples = Testing::AudioSamplesOfFrame(n, kSourceFps);
      VideoFrame video = Testing::MakeNumberedVideoFrame(static_cast<uint32_t>(n));
      AudioFrame audio = Testing::MakeToneAudioFrame(samples, firstSample);
      push(video, audio);
      RecycleVideoFrame(std::move(video));
      audio.RecycleBufferIfLastUser();
      firstSample += samples;
    }
  }

  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// --- the bare sender ------------------------------------------------------------------------------

size_t AppendToString(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One WHIP exchange: the answer and the resource's location, or none.
std::optional<std::pair<std::string, std::string>> PostOffer(const std::string& url, const std::string& offer) {
  CURL* curl = curl_easy_init();
  std::string answer, location;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/sdp");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, offer.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  long status = 0;
  const bool done = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_header* header = nullptr;
  if (done && curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) location = header->value;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (!done || status != 201) return std::nullopt;
  return std::pair{answer, location};
}

void DeleteResource(const std::string& endpointUrl, const std::string& location) {
  if (location.empty()) return;
  // A relative location is resolved against the endpoint's origin.
  const std::string url =
      location.rfind("http", 0) == 0 ? location : endpointUrl.substr(0, endpointUrl.find('/', 7)) + location;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendToString);
  std::string ignored;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ignored);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
}

const GstStructure* WaitForPromise(GstPromise* promise) {
  return gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
}

// The send pipeline's WHIP topology with webrtcbin in place of whipsink.
std::string MakeBareDescription(bool simulcast) {
  const std::string encoder = fmt::format(
      "x264enc bframes=0 key-int-max=25 tune=zerolatency speed-preset={} bitrate={{}} ! "
      "capsfilter caps=\"video/x-h264,profile=high\" ! rtph264pay config-interval=1 ! "
      "capsfilter caps=\"application/x-rtp,clock-rate=90000,encoding-name=H264,media=video,payload=97\" ! "
      "queue leaky=downstream max-size-buffers=100 max-size-bytes=100000000 max-size-time=1000000000 ! webrtc. ",
      StreamerNs::kX264SpeedPreset);
  const auto layer = [&](int width, int height, int kbps) {
    return fmt::format("videoconvertscale ! capsfilter caps=\"video/x-raw,framerate=60/1,height={},"
                       "pixel-aspect-ratio=1/1,width={},format=NV12\" ! ",
                       height, width) +
           fmt::format(fmt::runtime(encoder), kbps);
  };
  std::string description =
      "webrtcbin name=webrtc bundle-policy=max-bundle "
      "appsrc name=video block=false format=time is-live=true min-latency=0 max-latency=0 max-bytes=0 max-buffers=100 "
      "max-time=500000000 leaky-type=downstream ! capsfilter caps=\"video/x-raw,colorimetry=sRGB,format=BGRA,"
      "framerate=60/1,height=1080,interlace-mode=progressive,pixel-aspect-ratio=1/1,width=1920\" ! "
      "videoconvertscale ! capsfilter caps=\"video/x-raw,format=NV12,height=1080,pixel-aspect-ratio=1/1,width=1920\" ! "
      "queue leaky=downstream max-size-buffers=100 max-size-bytes=0 max-size-time=1000000000 ! "
      "videorate average-period=0 max-duplication-time=100000000 skip-to-first=true ! ";
  if (simulcast) {
    description += "tee name=split ";
    for (int i = 0; i < 3; ++i) {
      description += "split. ! queue leaky=downstream max-size-buffers=100 max-size-bytes=0 max-size-time=1000000000 ! " +
                     layer(1920 >> i, 1080 >> i, kVideoBitrate >> i);
    }
  } else {
    description += layer(1920, 1080, kVideoBitrate);
  }
  description +=
      "appsrc name=audio block=false format=time is-live=true min-latency=0 max-latency=1000000000 max-bytes=0 "
      "max-buffers=32 leaky-type=downstream ! capsfilter caps=\"audio/x-raw,channel-mask=(bitmask)0x3,channels=2,"
      "format=F32LE,layout=interleaved,rate=48000\" ! queue leaky=downstream max-size-buffers=100 "
      "max-size-bytes=100000000 max-size-time=1000000000 ! audioconvert ! capsfilter caps=\"audio/x-raw,format=S16LE\" ! "
      "volume volume=1.0 ! opusenc bitrate=160000 ! rtpopuspay ! capsfilter caps=\"application/x-rtp,clock-rate=48000,"
      "encoding-name=OPUS,encoding-params=(string)2,media=audio,payload=96\" ! queue leaky=downstream "
      "max-size-buffers=100 max-size-bytes=100000000 max-size-time=1000000000 ! webrtc.";
  return description;
}

class BareWebrtcSender {
 public:
  BareWebrtcSender(std::string url, bool simulcast) : _url(std::move(url)) {
    GError* error = nullptr;
    _pipeline = gst_parse_launch(MakeBareDescription(simulcast).c_str(), &error);
    if (error != nullptr) {
      std::fprintf(stderr, "bare sender: %s\n", error->message);
      g_clear_error(&error);
      std::abort();
    }
    _webrtc = gst_bin_get_by_name(GST_BIN(_pipeline), "webrtc");
    _video = gst_bin_get_by_name(GST_BIN(_pipeline), "video");
    _audio = gst_bin_get_by_name(GST_BIN(_pipeline), "audio");
    // libnice leaves loopback out of gathering unless it is given the address.
    GstWebRTCICE* ice = nullptr;
    g_object_get(_webrtc, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    gst_object_unref(ice);
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(_webrtc, "get-transceivers", &transceivers);
    for (guint i = 0; i < transceivers->len; ++i) {
      g_object_set(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "direction",
                   GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    }
    g_array_unref(transceivers);
  }
  ~BareWebrtcSender() {
    _pusher.reset();
    if (_negotiator.joinable()) _negotiator.join();
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    DeleteResource(_url, _location);
    gst_object_unref(_video);
    gst_object_unref(_audio);
    gst_object_unref(_webrtc);
    gst_object_unref(_pipeline);
  }

  // The start request: the pipeline plays, frames flow, and the exchange runs on a thread of its own.
  void Start() {
    gst_element_set_state(_pipeline, GST_STATE_PLAYING);
    _pusher = std::make_unique<FramePusher>([this](const VideoFrame& video, const AudioFrame& audio) { Push(video, audio); });
    _negotiator = std::thread([this] { Negotiate(); });
  }

 private:
  void Push(const VideoFrame& video, const AudioFrame& audio) {
    if (_base == GST_CLOCK_TIME_NONE) _base = gst_element_get_current_running_time(_pipeline);
    if (_base == GST_CLOCK_TIME_NONE) return;
    const GstClockTime pts = _base + gst_util_uint64_scale(_samples, GST_SECOND, 48000);
    const auto& picture = video.GetBufferedVideoFrame().GetBuffer();
    GstBuffer* videoBuffer = gst_buffer_new_memdup(picture.GetBytes(), picture.GetByteCount());
    GST_BUFFER_PTS(videoBuffer) = pts;
    gst_app_src_push_buffer(GST_APP_SRC(_video), videoBuffer);
    const std::vector<float>& samples = audio.GetBuffer().GetSamples();
    GstBuffer* audioBuffer = gst_buffer_new_memdup(samples.data(), samples.size() * sizeof(float));
    GST_BUFFER_PTS(audioBuffer) = pts;
    gst_app_src_push_buffer(GST_APP_SRC(_audio), audioBuffer);
    _samples += audio.GetBuffer().GetChannelSampleCount();
  }

  bool EveryStreamHasCaps() {
    bool all = true;
    GstIterator* pads = gst_element_iterate_sink_pads(_webrtc);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
      all = all && gst_pad_has_current_caps(GST_PAD(g_value_get_object(&item)));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    return all;
  }

  template <typename Predicate>
  static bool PollUntil(Predicate predicate, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!predicate()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  void Negotiate() {
    if (!PollUntil([this] { return EveryStreamHasCaps(); }, 10s)) return;
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(_webrtc, "create-offer", nullptr, promise);
    GstWebRTCSessionDescription* offer = nullptr;
    if (const GstStructure* reply = WaitForPromise(promise)) {
      gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    gst_promise_unref(promise);
    if (offer == nullptr) return;
    promise = gst_promise_new();
    g_signal_emit_by_name(_webrtc, "set-local-description", offer, promise);
    WaitForPromise(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(offer);
    if (!PollUntil(
            [this] {
              GstWebRTCICEGatheringState state;
              g_object_get(_webrtc, "ice-gathering-state", &state, nullptr);
              return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
            },
            10s)) {
      return;
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(_webrtc, "local-description", &local, nullptr);
    gchar* text = gst_sdp_message_as_text(local->sdp);
    const std::string offerText = text;
    g_free(text);
    gst_webrtc_session_description_free(local);

    auto answer = PostOffer(_url, offerText);
    if (!answer) return;
    _location = answer->second;
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(answer->first.c_str(), &sdp);
    GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    promise = gst_promise_new();
    g_signal_emit_by_name(_webrtc, "set-remote-description", remote, promise);
    WaitForPromise(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(remote);
  }

  std::string _url;
  std::string _location;
  GstElement* _pipeline = nullptr;
  GstElement* _webrtc = nullptr;
  GstElement* _video = nullptr;
  GstElement* _audio = nullptr;
  GstClockTime _base = GST_CLOCK_TIME_NONE;
  int64_t _samples = 0;
  std::unique_ptr<FramePusher> _pusher;
  std::thread _negotiator;
};

// --- the streamer ---------------------------------------------------------------------------------

class IgnoringDelegate : public StreamerDelegate {
  void Streamer_HandleStreamingStartupProgress(int64_t, StreamingStartupProgress) override {}
  void Streamer_HandleStreamingStartupFailed(int64_t) override { std::fprintf(stderr, "streamer: start failed\n"); }
  void Streamer_HandleError(std::string message) override { std::fprintf(stderr, "streamer: %s\n", message.c_str()); }
};

class StreamerSender {
 public:
  StreamerSender(std::string url, bool simulcast) : _streamer(CreateStreamerUp(&_delegate)) {
    _config = MakeDefaultConfig();
    _config.streamKey = std::move(url);
    _config.whipSimulcast = simulcast;
  }
  ~StreamerSender() {
    _pusher.reset();
    _streamer->Stop();
    // The pipeline goes on the command thread; wait so that senders never overlap.
    for (int i = 0; i < 1000; ++i) {
      GstPipeline* pipeline = RefStreamerGstPipelineQForTesting(*_streamer);
      if (pipeline == nullptr) break;
      gst_object_unref(pipeline);
      std::this_thread::sleep_for(10ms);
    }
  }
  // The start request; frames flow from now on, as the merge thread's do once the user starts.
  void Start() {
    _streamer->Start(_config, kSourceFps);
    _pusher = std::make_unique<FramePusher>(
        [this](const VideoFrame& video, const AudioFrame& audio) { _streamer->PushFrame(video, audio); });
  }

 private:
  IgnoringDelegate _delegate;
  Config _config;
  std::unique_ptr<Streamer> _streamer;
  std::unique_ptr<FramePusher> _pusher;
};

// --- measuring ------------------------------------------------------------------------------------

// When the endpoint saw each step of a start, in seconds from Start(): the offer arriving, its own
// connection up, the first video RTP coming in, the first video RTP past its jitter buffer, the
// first picture decoded. The steps are read from the endpoint alone, the same way for both senders.
struct StartupSteps {
  double offer = 0;
  double connected = 0;
  double arrived = 0;
  double firstRtp = 0;
  double decoded = 0;
};

// The steps of one start; none when no picture was decoded within 30 s.
template <typename Sender>
std::optional<StartupSteps> MeasureStartup(Testing::WhipTestEndpoint& endpoint, bool simulcast) {
  const Testing::WhipTestEndpoint::Stats before = endpoint.GetStats();
  const size_t session = before.sessions.size();
  Sender sender(endpoint.Url(), simulcast);
  const auto start = Clock::now();
  sender.Start();
  StartupSteps steps;
  const auto mark = [&](double& step, bool reached) {
    if (reached && step == 0) step = std::chrono::duration<double>(Clock::now() - start).count();
  };
  while (Clock::now() - start < 30s) {
    const Testing::WhipTestEndpoint::Stats stats = endpoint.GetStats();
    mark(steps.offer, stats.posts > before.posts);
    if (stats.sessions.size() > session) {
      const Testing::WhipTestEndpoint::Session& current = stats.sessions[session];
      mark(steps.connected, current.connected);
      mark(steps.arrived, current.videoArrived);
      // The first media section is the full-size picture.
      if (!current.video.empty() && current.video.front().mline == 0) {
        mark(steps.firstRtp, current.video.front().rtpBytes > 0);
        mark(steps.decoded, current.video.front().pictures > 0);
      }
    }
    if (steps.decoded > 0) return steps;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Each step's median on its own: the medians need not come from the same start.
StartupSteps MedianSteps(const std::vector<StartupSteps>& runs) {
  const auto median = [&](double StartupSteps::*step) {
    std::vector<double> values;
    for (const StartupSteps& run : runs) values.push_back(run.*step);
    return Median(values);
  };
  return {median(&StartupSteps::offer), median(&StartupSteps::connected), median(&StartupSteps::arrived),
          median(&StartupSteps::firstRtp), median(&StartupSteps::decoded)};
}

void PrintStepMedians(const char* sender, const StartupSteps& steps) {
  fmt::print("    {:<15} offer at the endpoint {:4.0f} ms, connected {:4.0f} ms, first video RTP in {:4.0f} ms, "
             "out of the jitter buffer {:4.0f} ms, first picture decoded {:4.0f} ms\n",
             sender, steps.offer * 1000, steps.connected * 1000, steps.arrived * 1000, steps.firstRtp * 1000,
             steps.decoded * 1000);
}

std::string LoadAverage() {
  FILE* file = std::fopen("/proc/loadavg", "r");
  char text[64] = {};
  if (file != nullptr) {
    if (std::fgets(text, sizeof text, file) == nullptr) text[0] = '\0';
    std::fclose(file);
  }
  std::string load = text;
  return load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0 && std::atoi(arg.c_str() + 9) > 0) {
      rounds = std::atoi(arg.c_str() + 9);
    } else {
      std::fprintf(stderr, "usage: tamsel-whip-startup-bench [--rounds=N]\n");
      return 2;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto gstreamerSupport = CreateGstreamerSupportUp();
  Testing::WhipTestEndpoint endpoint;
  fmt::print("{} cores, load average {}\n", std::thread::hardware_concurrency(), LoadAverage());
  // The first webrtcbin of a process makes its DTLS certificate: one start of each, not counted.
  MeasureStartup<BareWebrtcSender>(endpoint, false);
  MeasureStartup<StreamerSender>(endpoint, false);

  for (bool simulcast : {false, true}) {
    std::vector<StartupSteps> bare, streamer;
    int bareMissed = 0, streamerMissed = 0;
    for (int round = 0; round < rounds; ++round) {
      // Alternate which goes first.
      for (int turn = 0; turn < 2; ++turn) {
        const bool bareTurn = (round + turn) % 2 == 0;
        std::optional<StartupSteps> steps = bareTurn ? MeasureStartup<BareWebrtcSender>(endpoint, simulcast)
                                                     : MeasureStartup<StreamerSender>(endpoint, simulcast);
        if (steps) {
          (bareTurn ? bare : streamer).push_back(*steps);
        } else {
          ++(bareTurn ? bareMissed : streamerMissed);
        }
        fmt::print("  {} {}: {}\n", simulcast ? "simulcast" : "one layer", bareTurn ? "bare webrtcbin" : "streamer",
                   steps ? fmt::format("{:.0f} ms", steps->decoded * 1000) : "no picture within 30 s");
      }
    }
    const StartupSteps bareMedian = MedianSteps(bare), streamerMedian = MedianSteps(streamer);
    fmt::print("{}: start to first decoded picture, median of {} rounds: streamer {:.0f} ms, bare webrtcbin {:.0f} ms, "
               "ratio {:.2f} (missed: streamer {}, bare {})\n",
               simulcast ? "simulcast" : "one layer", rounds, streamerMedian.decoded * 1000, bareMedian.decoded * 1000,
               bareMedian.decoded > 0 ? streamerMedian.decoded / bareMedian.decoded : 0.0, streamerMissed, bareMissed);
    PrintStepMedians("streamer", streamerMedian);
    PrintStepMedians("bare webrtcbin", bareMedian);
  }
  fmt::print("load average at the end {}\n", LoadAverage());
  curl_global_cleanup();
  return 0;
}
