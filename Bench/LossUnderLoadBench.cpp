// Pictures lost under CPU load, and what a push costs, measured in one run:
//
// - BM_PictureCopy: one 1080p picture copied per push, as the streamer must, with the pipeline
//   holding the last dozen (as its queues do): /0 into freshly allocated memory (each push before,
//   gst_buffer_new_memdup), /1 into memory reused from a GstBufferPool (each push now). CPU time
//   and minor page faults per copy.
// - BM_LossUnderLoad: three senders stream numbered 1080p pictures at 30 per second, with audio,
//   to SRT listeners on loopback at the same time, while the benchmark keeps every core busy with
//   threads of its own:
//     bare    a gst-launch-style pipeline with the same encoder settings and the same 60/1 output,
//             its pictures stamped by their count as a live test source stamps them, no copy
//     before  the send pipeline fed as the streamer fed it before: each picture copied into fresh
//             memory and stamped with the moment of its push
//     after   the streamer itself (PushFrame: pooled copy, stamped with its slot on the grid)
//   Each recording is decoded and its distinct pictures counted. Reports the share lost (from
//   the second second on, after the connection has settled), the worst lateness of a push behind
//   its grid and the CPU time of the push itself.
//
//   build/Bench/tamsel_loss_under_load_bench [--benchmark_filter=...]
//   TAMSEL_BENCH_LOAD_THREADS (default: one per core), TAMSEL_BENCH_SECONDS (default 10)
//
// Machines are shared and noisy: read the ratios of the three senders of one run, not the
// absolute figures.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "02-Frame/VideoFrameGstBufferPool.h"
#include "06-Common/Streamer.h"
#include "06-Common/StreamerPipeline.h"
#include "06-Common/StreamerTestFrames.h"
#include "Settings/GstreamerSupport.h"
#include "StreamService/StreamUrlFetcher.h"
#include "Support/FreePort.h"
#include "Support/MediaReceiver.h"

namespace {

using namespace Tamsel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kFps = 30.0;
constexpr int kVideoBitrate = 2500;

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

double ThreadCpuSeconds() {
  timespec time{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

long ThreadMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// --- the cost of one copy -------------------------------------------------------------------------

void BM_PictureCopy(benchmark::State& state) {
  const bool pooled = state.range(0) != 0;
  VideoFrame picture = Testing::MakeNumberedVideoFrame(1);
  VideoFrameGstBufferPool pool;
  std::deque<GstBuffer*> held;  // what the pipeline's queues hold at once
  long faults = ThreadMinorFaults();
  for (auto _ : state) {
    GstBuffer* buffer = pooled ? pool.CreateGstBufferVpFromVideoFrame(picture) : CreateGstBufferVpFromVideoFrame(picture);
    held.push_back(buffer);
    if (held.size() > 12) {
      gst_buffer_unref(held.front());
      held.pop_front();
    }
  }
  state.counters["faults_per_copy"] = double(ThreadMinorFaults() - faults) / double(state.iterations());
  for (GstBuffer* buffer : held) gst_buffer_unref(buffer);
  RecycleVideoFrame(std::move(picture));
}
BENCHMARK(BM_PictureCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// --- loss under load ------------------------------------------------------------------------------

// Keeps every core busy until destroyed.
class CpuLoad {
 public:
  explicit CpuLoad(int threads) {
    for (int i = 0; i < threads; ++i) {
      _threads.emplace_back([this] {
        volatile uint64_t sink = 0;
        while (!_stop.load(std::memory_order_relaxed)) sink = sink * 6364136223846793005ull + 1;
      });
    }
  }
  ~CpuLoad() {
    _stop = true;
    for (std::thread& thread : _threads) thread.join();
  }

 private:
  std::atomic<bool> _stop{false};
  std::vector<std::thread> _threads;
};

// One way of getting pictures and audio into an SRT stream.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual const char* Name() const = 0;
  virtual void Push(const VideoFrame& video, const AudioFrame& audio) = 0;
  virtual void Stop() = 0;
};

GstElement* PlayOrNull(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstState state = GST_STATE_NULL;
  gst_element_get_state(pipeline, &state, nullptr, 5 * GST_SECOND);
  return state == GST_STATE_PLAYING || state == GST_STATE_PAUSED ? pipeline : nullptr;
}

GstBuffer* CopyAudio(const AudioFrame& audio) {
  const std::vector<float>& samples = audio.GetBuffer().GetSamples();
  return gst_buffer_new_memdup(samples.data(), samples.size() * sizeof(float));
}

// What gst-launch would run: the same encoder settings and 60/1 output, pictures handed over
// without a copy and stamped by their count, as a live test source does.
class BareSender : public Sender {
 public:
  explicit BareSender(const std::string& uri) {
    std::string description =
        "appsrc name=video is-live=true format=time caps=video/x-raw,format=BGRA,width=1920,height=1080,"
        "framerate=60/1,pixel-aspect-ratio=1/1,colorimetry=sRGB,interlace-mode=progressive ! videorate ! "
        "videoconvertscale ! video/x-raw,format=NV12,width=1920,height=1080,framerate=60/1,pixel-aspect-ratio=1/1 ! "
        "x264enc bframes=0 key-int-max=25 tune=zerolatency speed-preset=superfast bitrate=2500 ! "
        "video/x-h264,profile=high ! h264parse ! mpegtsmux name=mux alignment=7 ! srtsink uri=" +
        uri +
        " appsrc name=audio is-live=true format=time caps=audio/x-raw,format=F32LE,layout=interleaved,rate=48000,"
        "channels=2,channel-mask=(bitmask)0x3 ! audioresample ! audio/x-raw,rate=44100 ! audioconvert ! "
        "audio/x-raw,format=S16LE ! voaacenc bitrate=160000 ! audio/mpeg,channels=2 ! aacparse ! mux.";
    _pipeline = gst_parse_launch(description.c_str(), nullptr);
    _video = gst_bin_get_by_name(GST_BIN(_pipeline), "video");
    _audio = gst_bin_get_by_name(GST_BIN(_pipeline), "audio");
    PlayOrNull(_pipeline);
  }
  ~BareSender() override {
    gst_object_unref(_video);
    gst_object_unref(_audio);
    gst_object_unref(_pipeline);
  }
  const char* Name() const override { return "bare"; }

  void Push(const VideoFrame& video, const AudioFrame& audio) override {
    if (_base == GST_CLOCK_TIME_NONE) _base = gst_element_get_current_running_time(_pipeline);
    GstClockTime pts = _base + gst_util_uint64_scale(_pushed, GST_SECOND, kFps);
    const VideoFrameBuffer& picture = video.GetBufferedVideoFrame().GetBuffer();
    auto* kept = new VideoFrame(video);
    GstBuffer* videoBuffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, const_cast<char*>(picture.GetBytes()), picture.GetByteCount(), 0,
        picture.GetByteCount(), kept, [](gpointer frame) {
          RecycleVideoFrame(std::move(*static_cast<VideoFrame*>(frame)));
          delete static_cast<VideoFrame*>(frame);
        });
    GST_BUFFER_PTS(videoBuffer) = pts;
    gst_app_src_push_buffer(GST_APP_SRC(_video), videoBuffer);
    GstBuffer* audioBuffer = CopyAudio(audio);
    GST_BUFFER_PTS(audioBuffer) = pts;
    gst_app_src_push_buffer(GST_APP_SRC(_audio), audioBuffer);
    ++_pushed;
  }
  void Stop() override { gst_element_set_state(_pipeline, GST_STATE_NULL); }

 private:
  GstElement* _pipeline = nullptr;
  GstElement* _video = nullptr;
  GstElement* _audio = nullptr;
  GstClockTime _base = GST_CLOCK_TIME_NONE;
  int64_t _pushed = 0;
};

// The send pipeline, fed as the streamer fed it before: a copy into fresh memory, stamped with the
// moment of the push; audio by its samples from the first picture on.
class BeforeSender : public Sender {
 public:
  explicit BeforeSender(const std::string& uri)
      : _pipeline(StreamerNs::CreatePipelineUp(StreamerNs::EffectiveVideoEncoderKind::H264Hardware, kVideoBitrate,
                                               kFps, 160, 100, uri, StreamKeyProtocol::Srt, false)) {
    PlayOrNull(GST_ELEMENT(_pipeline->GetGstPipeline()));
  }
  const char* Name() const override { return "before"; }

  void Push(const VideoFrame& video, const AudioFrame& audio) override {
    GstClockTime runningTime = gst_element_get_current_running_time(GST_ELEMENT(_pipeline->GetGstPipeline()));
    if (_base == GST_CLOCK_TIME_NONE) _base = runningTime;
    GstBuffer* videoBuffer = CreateGstBufferVpFromVideoFrame(video);
    GST_BUFFER_PTS(videoBuffer) = GST_BUFFER_DTS(videoBuffer) = runningTime;
    gst_app_src_push_buffer(GST_APP_SRC(_pipeline->GetVideoSource()), videoBuffer);
    GstBuffer* audioBuffer = CopyAudio(audio);
    int64_t samples = audio.GetBuffer().GetChannelSampleCount();
    GST_BUFFER_PTS(audioBuffer) = _base + gst_util_uint64_scale(_samples, GST_SECOND, 48000);
    GST_BUFFER_DURATION(audioBuffer) = gst_util_uint64_scale(samples, GST_SECOND, 48000);
    _samples += samples;
    gst_app_src_push_buffer(GST_APP_SRC(_pipeline->GetAudioSource()), audioBuffer);
  }
  void Stop() override { gst_element_set_state(GST_ELEMENT(_pipeline->GetGstPipeline()), GST_STATE_NULL); }

 private:
  std::unique_ptr<StreamerNs::Pipeline> _pipeline;
  GstClockTime _base = GST_CLOCK_TIME_NONE;
  int64_t _samples = 0;
};

// The streamer as the hub drives it.
class AfterSender : public Sender, private StreamerDelegate {
 public:
  explicit AfterSender(const std::string& uri) : _streamer(CreateStreamerUp(this)) {
    Config config;
    config.streamKey = uri;
    config.videoBitrate = kVideoBitrate;
    config.audioBitrate = 160;
    config.volume = 100;
    _streamer->Start(config, kFps);
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, 10s, [&] { return _ready; });
  }
  const char* Name() const override { return "after"; }
  void Push(const VideoFrame& video, const AudioFrame& audio) override { _streamer->PushFrame(video, audio); }
  void Stop() override {
    _streamer->Stop();
    for (int i = 0; i < 1000; ++i) {
      GstPipeline* pipeline = RefStreamerGstPipelineQForTesting(*_streamer);
      if (!pipeline) break;
      gst_object_unref(pipeline);
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  void Streamer_HandleStreamingStartupProgress(int64_t, StreamingStartupProgress) override {
    std::lock_guard lock(_mutex);
    _ready = true;
    _changed.notify_all();
  }
  void Streamer_HandleStreamingStartupFailed(int64_t) override {}
  void Streamer_HandleError(std::string message) override {
    std::fprintf(stderr, "after: %s\n", message.c_str());
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  bool _ready = false;
  std::unique_ptr<Streamer> _streamer;
};

struct SenderResult {
  double lostShare = 0;         // distinct pictures that never arrived, from the second second on
  double worstLatenessMs = 0;   // the pusher behind its grid
  double pushCpuMs = 0;         // CPU time of the push itself, per push
  double pushP99Ms = 0;         // wall time of the push, 99th percentile
  double faultsPerPush = 0;     // minor page faults of the push itself
};

// Pushes `count` numbered frames on a 30 fps grid into `sender`, as the merge thread does.
SenderResult PushOnGrid(Sender& sender, int count) {
  SenderResult result;
  std::vector<double> pushMs;
  double cpu = 0;
  long faults = 0;
  int64_t samplesPushed = 0;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / kFps));
    std::this_thread::sleep_until(due);
    result.worstLatenessMs =
        std::max(result.worstLatenessMs, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    int samples = Testing::AudioSamplesOfFrame(i, kFps);
    VideoFrame video = Testing::MakeNumberedVideoFrame(static_cast<uint32_t>(i));
    AudioFrame audio = Testing::MakeToneAudioFrame(samples, samplesPushed);
    double cpuBefore = ThreadCpuSeconds();
    long faultsBefore = ThreadMinorFaults();
    auto wallBefore = Clock::now();
    sender.Push(video, audio);
    pushMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - wallBefore).count());
    faults += ThreadMinorFaults() - faultsBefore;
    cpu += ThreadCpuSeconds() - cpuBefore;
    RecycleVideoFrame(std::move(video));
    audio.RecycleBufferIfLastUser();
    samplesPushed += samples;
  }
  std::sort(pushMs.begin(), pushMs.end());
  result.pushP99Ms = pushMs.empty() ? 0 : pushMs[pushMs.size() * 99 / 100];
  result.pushCpuMs = 1000 * cpu / count;
  result.faultsPerPush = double(faults) / count;
  return result;
}

double LostShare(const Testing::MediaStats& stats, int count) {
  int expected = count - int(kFps);
  int arrived = static_cast<int>(std::count_if(stats.pictureIds.begin(), stats.pictureIds.end(),
                                               [&](uint32_t id) { return id >= kFps && int(id) < count; }));
  return expected > 0 ? double(expected - arrived) / expected : 0;
}

std::map<std::string, SenderResult>& LoadResults() {
  static std::map<std::string, SenderResult> results;
  return results;
}

void BM_LossUnderLoad(benchmark::State& state) {
  const int seconds = EnvInt("TAMSEL_BENCH_SECONDS", 10);
  const int loadThreads = EnvInt("TAMSEL_BENCH_LOAD_THREADS", int(std::thread::hardware_concurrency()));
  const int count = static_cast<int>(seconds * kFps);
  static auto support = CreateGstreamerSupportUp();
  for (auto _ : state) {
    std::vector<std::unique_ptr<Testing::SrtListener>> listeners;
    std::vector<std::unique_ptr<Sender>> senders;
    for (int kind = 0; kind < 3; ++kind) {
      int port = Testing::PickFreeLoopbackPort(true);
      listeners.push_back(std::make_unique<Testing::SrtListener>(port));
      std::string uri = "srt://127.0.0.1:" + std::to_string(port);
      if (kind == 0) senders.push_back(std::make_unique<BareSender>(uri));
      if (kind == 1) senders.push_back(std::make_unique<BeforeSender>(uri));
      if (kind == 2) senders.push_back(std::make_unique<AfterSender>(uri));
    }
    std::vector<SenderResult> results(senders.size());
    {
      CpuLoad load(loadThreads);
      std::vector<std::thread> pushers;
      for (size_t i = 0; i < senders.size(); ++i)
        pushers.emplace_back([&, i] { results[i] = PushOnGrid(*senders[i], count); });
      for (std::thread& pusher : pushers) pusher.join();
    }
    for (auto& listener : listeners) listener->WaitUntilQuiet(800ms, 10s);
    for (size_t i = 0; i < senders.size(); ++i) {
      senders[i]->Stop();
      listeners[i]->Stop();
      Testing::MediaStats stats =
          Testing::MediaReceiver::DecodeFile(listeners[i]->RecordingPath(), Testing::MediaReceiver::Container::MpegTs);
      results[i].lostShare = LostShare(stats, count);
      LoadResults()[senders[i]->Name()] = results[i];
      std::string prefix = senders[i]->Name();
      state.counters[prefix + "_lost_pct"] = 100 * results[i].lostShare;
      state.counters[prefix + "_worst_late_ms"] = results[i].worstLatenessMs;
      state.counters[prefix + "_push_cpu_ms"] = results[i].pushCpuMs;
    }
  }
}
BENCHMARK(BM_LossUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Keeps the median CPU time per iteration of the copy benchmarks.
class CopyReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        cpu[run.run_name.args] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> cpu;
};

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CopyReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  if (reporter.cpu.count("0") && reporter.cpu.count("1") && reporter.cpu["0"] > 0) {
    std::printf("\nOne 1080p copy per push, CPU time: pooled memory %.3f of fresh memory (%.0f us against %.0f us)\n",
                reporter.cpu["1"] / reporter.cpu["0"], reporter.cpu["1"], reporter.cpu["0"]);
  }
  auto& results = LoadResults();
  if (results.count("bare") && results.count("before") && results.count("after")) {
    std::printf("\nUnder load (%d busy threads), three senders at once:\n",
                EnvInt("TAMSEL_BENCH_LOAD_THREADS", int(std::thread::hardware_concurrency())));
    std::printf("  %-7s %9s %16s %15s %13s %15s\n", "sender", "lost", "worst lateness", "push CPU", "push p99",
                "faults/push");
    for (const char* name : {"bare", "before", "after"}) {
      const SenderResult& r = results[name];
      std::printf("  %-7s %8.1f%% %13.0f ms %12.2f ms %10.1f ms %15.0f\n", name, 100 * r.lostShare,
                  r.worstLatenessMs, r.pushCpuMs, r.pushP99Ms, r.faultsPerPush);
    }
    double bareLost = results["bare"].lostShare;
    std::printf("  lost, in pictures per 100 pushed beyond the bare pipeline's: before %+.1f, after %+.1f\n",
                100 * (results["before"].lostShare - bareLost), 100 * (results["after"].lostShare - bareLost));
    if (results["before"].pushCpuMs > 0) {
      std::printf("  push CPU, after as a ratio of before: %.2f\n", results["after"].pushCpuMs / results["before"].pushCpuMs);
    }
  }
  return 0;
}
