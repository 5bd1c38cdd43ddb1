// Publishing over WHIP on loopback, against the WHIP test endpoint (a process of its own, so the CPU
// figures below are the sender's alone).
//
//   StartToConnected/whipsink   PLAYING until the connection is up (offer, answer, ICE, DTLS); the
//                               first run in a process also makes webrtcbin's DTLS certificate
//   StartToConnected/fakesink   baseline: PLAYING until the first encoded packet reaches a fakesink
//   CpuPerStreamedSecond/…      CPU seconds this process spends per second of 1080p60 stream (60
//                               encoded pictures, so a loaded machine that encodes fewer per second
//                               does not flatter the figure), one layer or three simulcast layers,
//                               into whipsink or (baseline) a fakesink behind the same encoders
//
// The machines are shared and noisy: read the ratios printed at the end, not the absolute figures.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "06-Common/WhipSink.h"
#include "Support/WhipTestEndpoint.h"

namespace {

using namespace std::chrono_literals;
using Tamsel::Testing::WhipTestEndpoint;

// The benchmarks cast their first argument to this type, so the order matters: 0 is Whip and 1 is
// Fake, matching the argument name "fakesink".
enum class Sink { Whip, Fake };

constexpr auto kStreamedTime = 5s;
// Filled by the benchmarks under keys such as "connect/whipsink" and "cpu/fakesink/single", and
// read by PrintRatios once they have run.
std::map<std::string, double> results;

// Made on the first call, which comes when the first whipsink pipeline is built, and then shared
// by the later ones. A run with only fakesink baselines does not create it.
Tamsel::Testing::WhipTestEndpoint& Endpoint() {
  static WhipTestEndpoint endpoint;
  return endpoint;
}

// The send pipeline's shape: 1080p60 H.264 (High profile, as the plug-in streams it) and Opus, one
// layer or three simulcast layers.
GstElement* MakePipeline(Sink sink, bool simulcast) {
  // The pipeline is returned unstarted and belongs to the caller; a description that cannot be
  // parsed gives nullptr.
  struct Layer {
    int width, height, kbps;
  };
  std::vector<Layer> layers{{1920, 1080, 6000}};
  // The full-size layer stays first with the same settings, so encoder0 and first0 mean the same
  // stream in both shapes.
  if (simulcast) layers = {{1920, 1080, 6000}, {960, 540, 3000}, {480, 270, 1500}};
  std::string description =
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=1920,height=1080,framerate=60/1 ! "
      "tee name=split ";
  for (size_t i = 0; i < layers.size(); ++i) {
    // Each layer gets its own numbered whipsink pad, or a fakesink of its own that does not wait
    // for the clock.
    std::string target = sink == Sink::Whip ? fmt::format("sink.sink_{}", i) : "fakesink sync=false";
    // The queue gives each layer a thread of its own behind the tee. WaitUntilFlowing looks up
    // first0 and PictureCounter encoder0, so these names have to stay in step with them.
    description += fmt::format(
        "split. ! queue ! videoscale ! videoconvert ! video/x-raw,format=I420,width={},height={} ! "
        "x264enc name=encoder{} tune=zerolatency speed-preset=superfast key-int-max=25 bitrate={} ! "
        "rtph264pay config-interval=1 pt=96 ! identity name=first{} ! {} ",
        layers[i].width, layers[i].height, i, layers[i].kbps, i, target);
  }
  // Audio takes the pad number after the video layers: sink_1 with one layer, sink_3 with three.
  std::string audioTarget =
      sink == Sink::Whip ? fmt::format("sink.sink_{}", layers.size()) : "fakesink sync=false";
  description +=
      "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! opusenc bitrate=160000 ! "
      "rtpopuspay pt=97 ! " +
      audioTarget;
  if (sink == Sink::Whip) description += " whipsink name=sink timeout=6";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    fmt::print(stderr, "pipeline: {}\n", error->message);
    g_clear_error(&error);
    return nullptr;
  }
  if (sink == Sink::Whip) {
    GstElement* whip = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    // Set as a property instead of inside the description, so the URL needs no quoting for the
    // parser.
    g_object_set(whip, "whip-endpoint", Endpoint().Url().c_str(), nullptr);
    gst_object_unref(whip);
  }
  return pipeline;
}

// Connected (whipsink: its stream-start message) or, for the baseline, the first packet out of the
// first encoder. False after 30 s or on an error.
bool WaitUntilFlowing(GstElement* pipeline, Sink sink) {
  if (sink == Sink::Whip) {
    GstBus* bus = gst_element_get_bus(pipeline);
    // Messages of other types are taken off the bus and dropped while waiting; a timeout gives
    // null.
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 30 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_STREAM_START | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    bool connected = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_START;
    if (message != nullptr) gst_message_unref(message);
    return connected;
  }
  GstElement* first = gst_bin_get_by_name(GST_BIN(pipeline), "first0");
  GMutex mutex;
  GCond cond;
  g_mutex_init(&mutex);
  g_cond_init(&cond);
  bool seen = false;
  // A signal handler gets a single data pointer, so the three addresses travel together.
  struct Waiter {
    GMutex* mutex;
    GCond* cond;
    bool* seen;
  } waiter{&mutex, &cond, &seen};
  // Runs on the streaming thread that carries the packet, hence the lock around `seen`. The plus
  // sign turns the lambda into the plain function pointer that G_CALLBACK needs.
  gulong handler = g_signal_connect(first, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, gpointer data) {
                                      auto* w = static_cast<Waiter*>(data);
                                      g_mutex_lock(w->mutex);
                                      *w->seen = true;
                                      g_cond_signal(w->cond);
                                      g_mutex_unlock(w->mutex);
                                    }),
                                    &waiter);
  g_object_set(first, "signal-handoffs", TRUE, nullptr);
  // An absolute time in microseconds, so waking early does not lengthen the 30 s.
  gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
  g_mutex_lock(&mutex);
  // The wait releases the mutex while it sleeps and answers false once the deadline has passed.
  // `seen` is tested first, so a packet that came before the wait is not missed.
  while (!seen && g_cond_wait_until(&cond, &mutex, deadline)) {
  }
  g_mutex_unlock(&mutex);
  // Otherwise a signal would go on being emitted for the packets that follow, inside the interval
  // whose CPU time is measured.
  g_object_set(first, "signal-handoffs", FALSE, nullptr);
  // The handler's data lies in this stack frame, so it is disconnected before the mutex and
  // condition are cleared.
  g_signal_handler_disconnect(first, handler);
  gst_object_unref(first);
  g_cond_clear(&cond);
  g_mutex_clear(&mutex);
  return seen;
}

// User and system time of all threads of the process, so several encoders can use more than 1 s
// per second. 2.3 s user and 0.9 s system give 2 + 0 + 1200000 / 1e6 = 3.2.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts the pictures that leave the first layer's encoder.
class PictureCounter {
 public:
  // Counting starts here, so a counter made after the stream is flowing leaves out the start-up
  // pictures. The pipeline must contain an encoder0.
  explicit PictureCounter(GstElement* pipeline) {
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder0");
    _pad = gst_element_get_static_pad(encoder, "src");
    gst_object_unref(encoder);
    // The encoder pushes one buffer per picture. The probe runs on the encoder's streaming thread
    // while Count is read from another, so the count is atomic.
    _probe = gst_pad_add_probe(_pad, GST_PAD_PROBE_TYPE_BUFFER, &StaticCount, this, nullptr);
  }
  // In the CPU benchmark this runs after the pipeline has been released; the pad is still valid
  // then because this object holds its own reference.
  ~PictureCounter() {
    gst_pad_remove_probe(_pad, _probe);
    gst_object_unref(_pad);
  }
  long Count() const { return _count.load(); }

 private:
  static GstPadProbeReturn StaticCount(GstPad*, GstPadProbeInfo*, gpointer self) {
    static_cast<PictureCounter*>(self)->_count++;
    return GST_PAD_PROBE_OK;
  }
  GstPad* _pad = nullptr;
  gulong _probe = 0;
  std::atomic<long> _count{0};
};

// Building and tearing down the pipeline fall outside the reported time, which runs from the
// request for PLAYING until WaitUntilFlowing returns.
void BM_StartToConnected(benchmark::State& state) {
  Sink sink = static_cast<Sink>(state.range(0));
  double total = 0;
  double first = -1;
  for (auto _ : state) {
    GstElement* pipeline = MakePipeline(sink, false);
    auto start = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    if (!WaitUntilFlowing(pipeline, sink)) state.SkipWithError("never connected");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    // A negative value marks that no run has been recorded yet. The first run is kept apart
    // because one-time set-up in the process would distort the mean.
    if (first < 0) {
      first = seconds;
    } else {
      total += seconds;
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  std::string name = sink == Sink::Whip ? "connect/whipsink" : "connect/fakesink";
  // The mean leaves out the first run: with 5 iterations it covers 4.
  results[name] = total / static_cast<double>(state.iterations() - 1);
  results[name + "/first"] = first;
}
BENCHMARK(BM_StartToConnected)
    ->ArgName("fakesink")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Measures a fixed stretch of a stream that is already flowing, so the cost of connecting is not
// part of the figure.
void BM_CpuPerStreamedSecond(benchmark::State& state) {
  Sink sink = static_cast<Sink>(state.range(0));
  bool simulcast = state.range(1) != 0;
  double cpuPerSecond = 0;
  for (auto _ : state) {
    GstElement* pipeline = MakePipeline(sink, simulcast);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    if (!WaitUntilFlowing(pipeline, sink)) state.SkipWithError("never connected");
    PictureCounter pictures(pipeline);
    double cpuBefore = ProcessCpuSeconds();
    std::this_thread::sleep_for(kStreamedTime);
    double cpu = ProcessCpuSeconds() - cpuBefore;
    // Stream time is counted in pictures, not wall-clock time. If a loaded machine encodes 240
    // pictures in 5 s using 8 s of CPU, that is 4 streamed seconds and a cost of 2.0, where the
    // wall clock would give 1.6.
    double streamedSeconds = static_cast<double>(pictures.Count()) / 60.0;
    // No pictures gives 0, which the ratios treat as no result.
    cpuPerSecond = streamedSeconds > 0 ? cpu / streamedSeconds : 0;
    state.counters["pictures_per_s"] =
        static_cast<double>(pictures.Count()) / std::chrono::duration<double>(kStreamedTime).count();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  state.counters["cpu_s_per_s"] = cpuPerSecond;
  results[fmt::format("cpu/{}/{}", sink == Sink::Whip ? "whipsink" : "fakesink",
                      simulcast ? "simulcast" : "single")] = cpuPerSecond;
}
// Runs the four combinations of sink and layer count once each; one run already averages over
// kStreamedTime.
BENCHMARK(BM_CpuPerStreamedSecond)
    ->ArgNames({"fakesink", "simulcast"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void PrintRatios() {
  auto ratio = [](const std::string& a, const std::string& b) {
    // Gives 0 when either figure is absent, as after a filtered run, or when the divisor is 0. The
    // lookups printed below insert 0 for absent keys, so a partial run still prints each line.
    return results.count(a) && results.count(b) && results[b] > 0 ? results[a] / results[b] : 0.0;
  };
  fmt::print(
      "\nstart to connected on loopback: {:.0f} ms, first in the process {:.0f} ms (first packet into a "
      "fakesink: {:.0f} ms; ratio {:.2f})\n",
      results["connect/whipsink"] * 1000, results["connect/whipsink/first"] * 1000,
      results["connect/fakesink"] * 1000, ratio("connect/whipsink", "connect/fakesink"));
  fmt::print("CPU per streamed second, one layer: {:.2f} s (fakesink baseline {:.2f} s; ratio {:.2f})\n",
             results["cpu/whipsink/single"], results["cpu/fakesink/single"],
             ratio("cpu/whipsink/single", "cpu/fakesink/single"));
  fmt::print("CPU per streamed second, simulcast: {:.2f} s (fakesink baseline {:.2f} s; ratio {:.2f})\n",
             results["cpu/whipsink/simulcast"], results["cpu/fakesink/simulcast"],
             ratio("cpu/whipsink/simulcast", "cpu/fakesink/simulcast"));
  fmt::print("simulcast / one layer over whipsink: {:.2f}\n",
             ratio("cpu/whipsink/simulcast", "cpu/whipsink/single"));
}

}  // namespace

// GStreamer and the benchmark library each take their own options out of argv in turn. whipsink
// has to be registered before the first pipeline description names it, and the ratios come last
// because they need the results of the finished runs.
int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  Tamsel::RegisterWhipSinkIfMissing();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatios();
  return 0;
}
