// Pictures lost under CPU load, where they are lost, and what a push costs, measured in one run:
//
// - BM_PictureCopy: one 1080p picture copied per push, as the video monitor's pipeline takes them
//   (the streamer hands over the picture itself), with the pipeline holding the last dozen (as its
//   queues do): /0 into freshly allocated memory, /1 into memory reused from the pipeline's pool.
//   CPU time and minor page faults per copy.
// - BM_LossUnderLoad: three senders stream numbered 1080p pictures at 30 per second, with audio,
//   to SRT listeners on loopback at the same time, from threads of one process, while the benchmark
//   keeps the cores busy with threads of its own:
//     bare     what a user would run with gst-launch: the same encoder settings and the same 60/1
//              output, pictures handed over without a copy and stamped by their count, as a live
//              test source stamps them, and no queue: what the encoder cannot take waits in the
//              source without bound, so the stream falls behind as far as it must
//     bare-1s  the same with the usual bound on a live stream's latency: a queue after the source
//              that drops its oldest pictures once it holds 1 s
//     streamer the streamer itself (PushFrame into the send pipeline)
//   Each recording is decoded and its distinct pictures counted. On the way, probes count the
//   distinct pictures that leave each stage of the video branch (source, queue, constant-rate stage
//   into the encoder, encoder, muxer) and how far behind its slot each picture reaches the encoder
//   and the muxer, so every lost picture has a place, and a sender that keeps its pictures only by
//   falling behind shows by how much. "in time" counts a picture as lost when it reached the
//   muxer more than 1.5 s after its slot (the streamer's own bound: 1 s of queue, a few pictures in
//   the source, the encoder).
//
//   build/Bench/tamsel_loss_under_load_bench [--benchmark_filter=...]
//   TAMSEL_BENCH_LOAD_THREADS (default: one per core), TAMSEL_BENCH_SECONDS (default 10),
//   TAMSEL_BENCH_BURST_MS with TAMSEL_BENCH_BURST_PERIOD_MS (default 3000): the load threads spin
//   only for the first BURST_MS of every period (default: all the time)
//
// Machines are shared and noisy: read the senders of one run against each other, not the absolute
// figures; the machine's load average is printed with them.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
#include "Support/TestPicture.h"

namespace {

using namespace Tamsel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kFps = 30.0;
constexpr int kVideoBitrate = 2500;
constexpr GstClockTime kInTimeBound = 1500 * GST_MSECOND;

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

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five;
  file >> one >> five;
  return one + " (5 min: " + five + ")";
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

// Keeps the cores busy until destroyed: all the time, or in bursts of `burstMs` every `periodMs`
// (the editor itself, or another program, taking the machine for a moment).
class CpuLoad {
 public:
  CpuLoad(int threads, int burstMs, int periodMs) {
    auto start = Clock::now();
    for (int i = 0; i < threads; ++i) {
      _threads.emplace_back([this, start, burstMs, periodMs] {
        volatile uint64_t sink = 0;
        while (!_stop.load(std::memory_order_relaxed)) {
          auto sincePeriod = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() %
                             std::max(periodMs, 1);
          if (burstMs > 0 && sincePeriod >= burstMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(periodMs - sincePeriod));
            continue;
          }
          for (int spin = 0; spin < 100000; ++spin) sink = sink * 6364136223846793005ull + 1;
        }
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

// Where the pictures of one pipeline's video branch go, from probes on the pads of the elements
// that the streamer's pipeline names; the bare pipelines name theirs alike. Pictures are told apart
// by their timestamp before the constant-rate stage and by the number they carry (read from the
// luma plane) after it.
class VideoCensus {
 public:
  enum Stage { kSourceOut, kQueueOut, kEncoderIn, kEncoderOut, kMuxIn, kStageCount };
  static constexpr std::array<const char*, kStageCount> kStageNames{"source", "queue", "rate", "encoder", "muxer"};

  void Attach(GstElement* pipeline) {
    _pipeline = GST_ELEMENT(gst_object_ref(pipeline));
    AddProbe("streamer-videoSource", "src", kSourceOut);
    AddProbe("streamer-videoPostSourceQueue", "src", kQueueOut);
    AddProbe("streamer-videoEncoder", "sink", kEncoderIn);
    AddProbe("streamer-videoEncoder", "src", kEncoderOut);
    AddProbe("streamer-videoParser", "src", kMuxIn);
  }
  ~VideoCensus() {
    if (_pipeline) gst_object_unref(_pipeline);
  }

  struct Result {
    std::array<int, kStageCount> distinct{};  // -1 where the pipeline has no such stage
    int inTime = 0;                           // pictures that reached the muxer within the bound
    double encoderLagP50Ms = 0, encoderLagMaxMs = 0, muxLagP50Ms = 0, muxLagMaxMs = 0;
    guint64 rateDropped = 0, rateDuplicated = 0;
    double encodedFps = 0;  // pictures of the 60/1 stream the encoder put out per second while it ran
  };

  Result Summarize(int firstId, int count) const {
    std::lock_guard lock(_mutex);
    Result result;
    for (int stage = 0; stage < kStageCount; ++stage) {
      if (!_present[stage]) {
        result.distinct[stage] = -1;
        continue;
      }
      std::set<int> ids;
      for (int id : _ids[stage]) {
        if (id >= firstId && id < count) ids.insert(id);
      }
      result.distinct[stage] = int(ids.size());
    }
    for (const auto& [id, lag] : _muxLagById) {
      if (id >= firstId && id < count && lag <= kInTimeBound) ++result.inTime;
    }
    auto percentiles = [](std::vector<GstClockTime> lags, double& p50, double& max) {
      if (lags.empty()) return;
      std::sort(lags.begin(), lags.end());
      p50 = double(lags[lags.size() / 2]) / GST_MSECOND;
      max = double(lags.back()) / GST_MSECOND;
    };
    percentiles(_encoderLags, result.encoderLagP50Ms, result.encoderLagMaxMs);
    if (_encoded > 1) {
      result.encodedFps = (_encoded - 1) / std::chrono::duration<double>(_lastEncoded - _firstEncoded).count();
    }
    percentiles(_muxLags, result.muxLagP50Ms, result.muxLagMaxMs);
    if (GstElement* rate = gst_bin_get_by_name(GST_BIN(_pipeline), "streamer-videoRate")) {
      g_object_get(rate, "drop", &result.rateDropped, "duplicate", &result.rateDuplicated, nullptr);
      gst_object_unref(rate);
    }
    return result;
  }

 private:
  struct ProbeContext {
    VideoCensus* census;
    Stage stage;
  };

  void AddProbe(const char* elementName, const char* padName, Stage stage) {
    GstElement* element = gst_bin_get_by_name(GST_BIN(_pipeline), elementName);
    if (!element) return;
    GstPad* pad = gst_element_get_static_pad(element, padName);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &StaticHandleBuffer, new ProbeContext{this, stage},
                      [](gpointer context) { delete static_cast<ProbeContext*>(context); });
    gst_object_unref(pad);
    gst_object_unref(element);
    _present[stage] = true;
  }

  static GstPadProbeReturn StaticHandleBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer contextVp) {
    auto* context = static_cast<ProbeContext*>(contextVp);
    context->census->HandleBuffer(pad, GST_PAD_PROBE_INFO_BUFFER(info), context->stage);
    return GST_PAD_PROBE_OK;
  }

  GstClockTime RunningTimeNow() const {
    GstClockTime now = gst_element_get_current_running_time(_pipeline);
    return now == GST_CLOCK_TIME_NONE ? 0 : now;
  }

  // A buffer's timestamp on the pipeline's time line (the encoder shifts its output's timestamps
  // and segment alike).
  static GstClockTime RunningTimeOf(GstPad* pad, GstClockTime pts) {
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!event) return pts;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    GstClockTime runningTime = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
    gst_event_unref(event);
    return runningTime;
  }

  void HandleBuffer(GstPad* pad, GstBuffer* buffer, Stage stage) {
    const GstClockTime pts = RunningTimeOf(pad, GST_BUFFER_PTS(buffer));
    const GstClockTime now = RunningTimeNow();
    const GstClockTime lag = pts != GST_CLOCK_TIME_NONE && now > pts ? now - pts : 0;
    std::optional<int> readId;
    if (stage == kEncoderIn) readId = ReadId(pad, buffer);
    std::lock_guard lock(_mutex);
    if (stage == kSourceOut || stage == kQueueOut) {
      // Before the constant-rate stage each picture has a timestamp of its own, its slot on the
      // 30 fps grid; the first picture (never dropped: everything is empty then) gives the base.
      if (_firstPts == GST_CLOCK_TIME_NONE) _firstPts = pts;
      _ids[stage].insert(int(gst_util_uint64_scale_round(pts - _firstPts, guint64(kFps), GST_SECOND)));
      return;
    }
    if (stage == kEncoderIn) {
      if (!readId) return;
      _idByRatePts[pts] = *readId;
      _ids[stage].insert(*readId);
      _encoderLags.push_back(lag);
      return;
    }
    if (stage == kEncoderOut) {
      auto now = Clock::now();
      if (_encoded++ == 0) _firstEncoded = now;
      _lastEncoded = now;
    }
    auto found = _idByRatePts.find(pts);
    if (found == _idByRatePts.end()) return;
    _ids[stage].insert(found->second);
    if (stage == kMuxIn) {
      _muxLags.push_back(lag);
      auto [it, added] = _muxLagById.emplace(found->second, lag);
      if (!added) it->second = std::min(it->second, lag);
    }
  }

  static std::optional<int> ReadId(GstPad* pad, GstBuffer* buffer) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) return std::nullopt;
    GstVideoInfo videoInfo;
    bool known = gst_video_info_from_caps(&videoInfo, caps);
    gst_caps_unref(caps);
    if (!known) return std::nullopt;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &videoInfo, buffer, GST_MAP_READ)) return std::nullopt;
    std::optional<uint32_t> id = Testing::ReadTestPictureId(
        static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
        GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame));
    gst_video_frame_unmap(&frame);
    if (!id) return std::nullopt;
    return int(*id);
  }

  GstElement* _pipeline = nullptr;
  std::array<bool, kStageCount> _present{};
  mutable std::mutex _mutex;
  GstClockTime _firstPts = GST_CLOCK_TIME_NONE;                   // under _mutex
  std::map<GstClockTime, int> _idByRatePts;                       // under _mutex
  std::array<std::set<int>, kStageCount> _ids;                    // under _mutex
  std::vector<GstClockTime> _encoderLags, _muxLags;               // under _mutex
  std::map<int, GstClockTime> _muxLagById;                        // under _mutex
  int64_t _encoded = 0;                                           // under _mutex
  Clock::time_point _firstEncoded, _lastEncoded;                  // under _mutex
};

// One way of getting pictures and audio into an SRT stream.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual const char* Name() const = 0;
  virtual void Push(const VideoFrame& video, const AudioFrame& audio) = 0;
  virtual void Stop() = 0;
  VideoCensus& Census() { return _census; }

 protected:
  VideoCensus _census;
};

void Play(GstElement* pipeline) {
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
}

GstBuffer* CopyAudio(const AudioFrame& audio) {
  const std::vector<float>& samples = audio.GetBuffer().GetSamples();
  return gst_buffer_new_memdup(samples.data(), samples.size() * sizeof(float));
}

// What gst-launch would run: the same encoder settings and 60/1 output, pictures handed over
// without a copy and stamped by their count, as a live test source does. With `bounded`, a queue
// after the source drops the oldest pictures beyond 1 s.
class BareSender : public Sender {
 public:
  BareSender(const std::string& uri, bool bounded) : _bounded(bounded) {
    std::string description =
        "appsrc name=streamer-videoSource is-live=true format=time caps=video/x-raw,format=BGRA,width=1920,"
        "height=1080,framerate=60/1,pixel-aspect-ratio=1/1,colorimetry=sRGB,interlace-mode=progressive ! " +
        std::string(bounded ? "queue name=streamer-videoPostSourceQueue leaky=downstream max-size-buffers=0 "
                              "max-size-bytes=0 max-size-time=1000000000 ! "
                            : "") +
        "videorate name=streamer-videoRate ! videoconvertscale ! "
        "video/x-raw,format=NV12,width=1920,height=1080,framerate=60/1,pixel-aspect-ratio=1/1 ! "
        "x264enc name=streamer-videoEncoder bframes=0 key-int-max=25 tune=zerolatency speed-preset=" +
        StreamerNs::kX264SpeedPreset + " bitrate=" + std::to_string(kVideoBitrate) +
        " ! video/x-h264,profile=high ! h264parse name=streamer-videoParser ! mpegtsmux name=mux alignment=7 ! "
        "srtsink uri=" + uri +
        " appsrc name=audio is-live=true format=time caps=audio/x-raw,format=F32LE,layout=interleaved,rate=48000,"
        "channels=2,channel-mask=(bitmask)0x3 ! audioresample ! audio/x-raw,rate=44100 ! audioconvert ! "
        "audio/x-raw,format=S16LE ! voaacenc bitrate=160000 ! audio/mpeg,channels=2 ! aacparse ! mux.";
    _pipeline = gst_parse_launch(description.c_str(), nullptr);
    _video = gst_bin_get_by_name(GST_BIN(_pipeline), "streamer-videoSource");
    _audio = gst_bin_get_by_name(GST_BIN(_pipeline), "audio");
    _census.Attach(_pipeline);
    Play(_pipeline);
  }
  ~BareSender() override {
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    gst_object_unref(_video);
    gst_object_unref(_audio);
    gst_object_unref(_pipeline);
  }
  const char* Name() const override { return _bounded ? "bare-1s" : "bare"; }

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
  bool _bounded;
  GstElement* _pipeline = nullptr;
  GstElement* _video = nullptr;
  GstElement* _audio = nullptr;
  GstClockTime _base = GST_CLOCK_TIME_NONE;
  int64_t _pushed = 0;
};

// The streamer as the hub drives it.
class StreamerSender : public Sender, private StreamerDelegate {
 public:
  explicit StreamerSender(const std::string& uri) : _streamer(CreateStreamerUp(this)) {
    Config config;
    config.streamKey = uri;
    config.videoBitrate = kVideoBitrate;
    config.audioBitrate = 160;
    config.volume = 100;
    _streamer->Start(config, kFps);
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, 10s, [&] { return _ready; });
    lock.unlock();
    if (GstPipeline* pipeline = RefStreamerGstPipelineQForTesting(*_streamer)) {
      _census.Attach(GST_ELEMENT(pipeline));
      gst_object_unref(pipeline);
    }
  }
  const char* Name() const override { return "streamer"; }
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
    std::fprintf(stderr, "streamer: %s\n", message.c_str());
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  bool _ready = false;
  std::unique_ptr<Streamer> _streamer;
};

struct SenderResult {
  int expected = 0;             // distinct pictures pushed from the second second on
  int arrived = 0;              // of them, decoded at the receiver
  VideoCensus::Result census;   // where the others went, and how late
  double worstLatenessMs = 0;   // the pusher behind its grid
  double pushCpuMs = 0;         // CPU time of the push itself, per push
  double pushP99Ms = 0;         // wall time of the push, 99th percentile
  double faultsPerPush = 0;     // minor page faults of the push itself

  double LostShare() const { return expected ? double(expected - arrived) / expected : 0; }
  double LostInTimeShare() const { return expected ? double(expected - census.inTime) / expected : 0; }
};

// Pushes `count` numbered frames on a 30 fps grid into `sender`, as the merge thread does.
void PushOnGrid(Sender& sender, int count, SenderResult& result) {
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
}

int ArrivedFromSecondSecond(const Testing::MediaStats& stats, int count) {
  return static_cast<int>(std::count_if(stats.pictureIds.begin(), stats.pictureIds.end(),
                                        [&](uint32_t id) { return id >= kFps && int(id) < count; }));
}

constexpr std::array<const char*, 3> kSenderNames{"bare", "bare-1s", "streamer"};

struct RunRecord {
  std::string loadBefore, loadAfter;
  std::map<std::string, SenderResult> results;
};

std::vector<RunRecord>& Runs() {
  static std::vector<RunRecord> runs;
  return runs;
}

void BM_LossUnderLoad(benchmark::State& state) {
  const int seconds = EnvInt("TAMSEL_BENCH_SECONDS", 10);
  const int loadThreads = EnvInt("TAMSEL_BENCH_LOAD_THREADS", int(std::thread::hardware_concurrency()));
  const int burstMs = EnvInt("TAMSEL_BENCH_BURST_MS", 0);
  const int count = static_cast<int>(seconds * kFps);
  static auto support = CreateGstreamerSupportUp();
  for (auto _ : state) {
    RunRecord run;
    run.loadBefore = LoadAverage();
    std::vector<std::unique_ptr<Testing::SrtListener>> listeners;
    std::vector<std::unique_ptr<Sender>> senders;
    for (const char* name : kSenderNames) {
      int port = Testing::PickFreeLoopbackPort(true);
      listeners.push_back(std::make_unique<Testing::SrtListener>(port));
      std::string uri = "srt://127.0.0.1:" + std::to_string(port);
      if (std::string(name) == "streamer") {
        senders.push_back(std::make_unique<StreamerSender>(uri));
      } else {
        senders.push_back(std::make_unique<BareSender>(uri, std::string(name) == "bare-1s"));
      }
    }
    std::vector<SenderResult> results(senders.size());
    {
      CpuLoad load(loadThreads, burstMs, EnvInt("TAMSEL_BENCH_BURST_PERIOD_MS", 3000));
      std::vector<std::thread> pushers;
      for (size_t i = 0; i < senders.size(); ++i)
        pushers.emplace_back([&, i] { PushOnGrid(*senders[i], count, results[i]); });
      for (std::thread& pusher : pushers) pusher.join();
    }
    run.loadAfter = LoadAverage();
    // What a sender still holds goes out now, without load: the receiver counts it, the census
    // tells how late it was.
    for (auto& listener : listeners) listener->WaitUntilQuiet(800ms, 30s);
    for (size_t i = 0; i < senders.size(); ++i) {
      SenderResult& result = results[i];
      result.census = senders[i]->Census().Summarize(int(kFps), count);
      senders[i]->Stop();
      listeners[i]->Stop();
      Testing::MediaStats stats =
          Testing::MediaReceiver::DecodeFile(listeners[i]->RecordingPath(), Testing::MediaReceiver::Container::MpegTs);
      result.expected = count - int(kFps);
      result.arrived = ArrivedFromSecondSecond(stats, count);
      std::string prefix = senders[i]->Name();
      state.counters[prefix + "_lost_pct"] = 100 * result.LostShare();
      state.counters[prefix + "_lost_in_time_pct"] = 100 * result.LostInTimeShare();
      run.results[prefix] = result;
    }
    Runs().push_back(std::move(run));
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

void PrintStage(int distinct) {
  if (distinct < 0) {
    std::printf(" %7s", "-");
  } else {
    std::printf(" %7d", distinct);
  }
}

void PrintRun(const RunRecord& run, int index) {
  std::printf("\nRun %d, load average %s before, %s after pushing:\n", index + 1, run.loadBefore.c_str(),
              run.loadAfter.c_str());
  std::printf("  %-9s %7s %7s %7s %7s %7s %7s %7s | %6s %8s | %11s %11s %7s | %9s %9s %9s %8s\n", "sender", "pushed",
              "source", "queue", "rate", "encoder", "muxer", "decoded", "lost", "in time", "enc lag p50", "mux lag max",
              "enc fps", "push late", "push CPU", "push p99", "faults");
  for (const char* name : kSenderNames) {
    const SenderResult& r = run.results.at(name);
    std::printf("  %-9s %7d", name, r.expected);
    for (int distinct : r.census.distinct) PrintStage(distinct);
    std::printf(" %7d | %5.1f%% %7.1f%% | %8.0f ms %8.0f ms %7.1f | %6.0f ms %6.2f ms %6.1f ms %8.0f\n", r.arrived,
                100 * r.LostShare(), 100 * r.LostInTimeShare(), r.census.encoderLagP50Ms, r.census.muxLagMaxMs,
                r.census.encodedFps, r.worstLatenessMs, r.pushCpuMs, r.pushP99Ms, r.faultsPerPush);
  }
  // In time, as a share of what the bare pipelines kept in time (the larger of the two); none kept
  // makes no ratio.
  const int bareInTime = std::max(run.results.at("bare").census.inTime, run.results.at("bare-1s").census.inTime);
  const int streamerInTime = run.results.at("streamer").census.inTime;
  if (bareInTime > 0) {
    std::printf("  pictures in time, streamer as a ratio of the better bare pipeline: %.2f (%d against %d)\n",
                double(streamerInTime) / bareInTime, streamerInTime, bareInTime);
  } else {
    std::printf("  pictures in time: streamer %d, the bare pipelines none\n", streamerInTime);
  }
}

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
  if (!Runs().empty()) {
    std::printf("\nUnder load (%d busy threads of the benchmark's own, %s), three senders at once. Distinct pictures "
                "from the second second on that left each stage; lost: never decoded; in time: also lost when "
                "they reached the muxer more than %.1f s after their slot.\n",
                EnvInt("TAMSEL_BENCH_LOAD_THREADS", int(std::thread::hardware_concurrency())),
                EnvInt("TAMSEL_BENCH_BURST_MS", 0) > 0
                    ? ("busy " + std::to_string(EnvInt("TAMSEL_BENCH_BURST_MS", 0)) + " ms of every " +
                       std::to_string(EnvInt("TAMSEL_BENCH_BURST_PERIOD_MS", 3000)) + " ms").c_str()
                    : "all the time",
                double(kInTimeBound) / GST_SECOND);
  }
  for (size_t i = 0; i < Runs().size(); ++i) PrintRun(Runs()[i], int(i));
  return 0;
}
