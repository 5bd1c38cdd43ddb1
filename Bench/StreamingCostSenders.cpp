/*
 * Sends numbered pictures and a tone either through a GStreamer pipeline built from a text
 * description or through the streamer, and prints how long the pushes took. Both senders hand a
 * make and a push callable to PushOnGridUntilStopped, which draws frames on a second thread and
 * pushes them on the calling thread at the source's rate. A PushTimer measures the pushes, and its
 * result goes to stdout as a line that PushTimes::FromLog can read back. The loop ends through
 * gStopRequested, which the signal handler sets, so each sender installs the handler before it
 * starts anything else.
 */
#include "StreamingCostSenders.h"

#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "06-Common/Streamer.h"
#include "06-Common/StreamerPipeline.h"
#include "06-Common/StreamerTestFrames.h"
#include "Settings/GstreamerSupport.h"
#include "StreamService/StreamUrlFetcher.h"
#include "Support/TestPicture.h"

namespace Tamsel::Bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Read by both threads of PushOnGridUntilStopped. Nothing here sets it back to false, so a second
// sender run in the same process after a stop would end without pushing.
std::atomic<bool> gStopRequested{false};

void InstallStopHandler() {
  struct sigaction action {};
  action.sa_handler = [](int) { gStopRequested = true; };
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// Frame n's share of 48 kHz audio: its first sample and its count, on an absolute grid.
int64_t FirstSampleOfFrame(const FrameRate& rate, int64_t n) {
  // The absolute position is rounded, not a per-frame count, so the error stays within half a
  // sample however long the run. At 30000/1001 a frame lasts 1601.6 samples: frame 1 starts at
  // 1602 and frame 2 at 3203, so frames 0 and 1 get 1602 and 1601 samples.
  return std::llround(double(n) * 48000 * rate.denominator / rate.numerator);
}

// Frames n = 0, 1, ... are made ahead on a thread of their own (`makeFrame(n, samples, firstSample,
// frame)`), as the editor's threads make them, and pushed at their place on the source's grid by
// the calling thread (`pushFrame(n, samples, firstSample, frame)`), as the muxer's merge thread
// pushes them: the pushing thread does nothing else, until a stop is requested.
template <typename Frame, typename MakeFrame, typename PushFrame>
void PushOnGridUntilStopped(const FrameRate& rate, MakeFrame makeFrame, PushFrame pushFrame) {
  constexpr int64_t kFramesAhead = 2;
  constexpr auto kStopPoll = 100ms;  // the stop comes from a signal handler, which cannot notify
  std::array<Frame, kFramesAhead> slots;  // frame n is made into slots[n % kFramesAhead]
  // Guards the two counters, not the slots. A slot belongs to the maker until `made` passes its
  // frame, then to the pushing thread until `pushed` does.
  std::mutex mutex;
  std::condition_variable changed;
  int64_t made = 0;    // frames made, under mutex
  int64_t pushed = 0;  // frames pushed, under mutex
  auto samplesOf = [&](int64_t n) { return int(FirstSampleOfFrame(rate, n + 1) - FirstSampleOfFrame(rate, n)); };

  std::thread maker([&] {
    for (int64_t n = 0;; ++n) {
      {
        // Frame n reuses the slot of frame n - 2, so it waits until that one is pushed: frame 2
        // needs pushed >= 1. The timed wait rechecks the stop flag at least every 100 ms.
        std::unique_lock lock(mutex);
        while (!gStopRequested && n - pushed >= kFramesAhead) changed.wait_for(lock, kStopPoll);
        if (gStopRequested) return;
      }
      // Drawn without the lock, so the other slot can be pushed meanwhile.
      makeFrame(n, samplesOf(n), FirstSampleOfFrame(rate, n), slots[n % kFramesAhead]);
      {
        // Raising `made` under the mutex, after the slot is filled, is what makes the slot's
        // contents visible to the pushing thread.
        std::lock_guard lock(mutex);
        made = n + 1;
      }
      changed.notify_all();
    }
  });
  const auto start = Clock::now();
  for (int64_t n = 0; !gStopRequested; ++n) {
    // Deadlines count from `start`, not from the previous push, so one late push does not shift
    // the later ones: at 25/1 frame 3 is due 120 ms after the start. A deadline already past
    // returns at once, and the loop catches up.
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(n * 1'000'000'000 * rate.denominator / rate.numerator));
    {
      // Reaching the deadline does not mean the frame is finished: made <= n says the maker is
      // still behind.
      std::unique_lock lock(mutex);
      while (!gStopRequested && made <= n) changed.wait_for(lock, kStopPoll);
      if (gStopRequested) break;
    }
    pushFrame(n, samplesOf(n), FirstSampleOfFrame(rate, n), slots[n % kFramesAhead]);
    {
      // The slot goes back to the maker only after pushFrame has returned, since until then the
      // push may read the frame or move from it.
      std::lock_guard lock(mutex);
      pushed = n + 1;
    }
    changed.notify_all();
  }
  // The thread uses the locals above by reference, so it has to end before they do. It sees the
  // same flag after its current frame or its next poll.
  maker.join();
}

// Times the pushes of each frame on the pushing thread.
class PushTimer {
 public:
  template <typename Push>
  void Time(Push push) {
    const auto begin = Clock::now();
    // No durations yet means this is the first push, whose start is the zero point for _maxAtS.
    if (_durations.empty()) _first = begin;
    push();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    // Strictly greater, so the earliest of several equally long pushes gives the time.
    if (ms > _maxMs) {
      _maxMs = ms;
      _maxAtS = std::chrono::duration<double>(begin - _first).count();
    }
    _durations.push_back(ms);
  }

  // Sorts a copy, leaving the durations in push order. Without pushes it answers all zeros, which
  // also keeps the indexes below in range.
  PushTimes Result() const {
    PushTimes times;
    if (_durations.empty()) return times;
    std::vector<double> sorted = _durations;
    std::sort(sorted.begin(), sorted.end());
    times.count = static_cast<int>(sorted.size());
    // For an even count this is the upper of the two middle values: index 2 of 4.
    times.medianMs = sorted[sorted.size() / 2];
    // Nearest rank: for 150 pushes 0.99 * 150 = 148.5 rounds up to 149, so index 148. A single
    // push gives index 0.
    times.p99Ms = sorted[static_cast<size_t>(std::ceil(0.99 * double(sorted.size()))) - 1];
    times.maxMs = _maxMs;
    times.maxAtS = _maxAtS;
    return times;
  }

 private:
  std::vector<double> _durations;
  Clock::time_point _first;
  double _maxMs = 0;
  double _maxAtS = 0;
};

// --- the bare pipeline ---------------------------------------------------------------------------

// The send pipeline's SRT topology written out as gst-launch would take it: the same factories
// and, element by element, the same properties and caps.
std::string MakeBarePipelineDescription(const BarePipelineOptions& options) {
  const std::string sourceRate = fmt::format("{}/{}", options.sourceRate.numerator, options.sourceRate.denominator);
  const std::string outputRate = options.constantSixtyOutput ? "60/1" : sourceRate;
  // The caps carry the output rate, not the source's. The real spacing of the pictures is in their
  // timestamps, from which videorate further down fills the constant rate.
  const std::string inputCaps =
      options.input == PictureFormat::Bgra
          ? fmt::format("video/x-raw,colorimetry=sRGB,format=BGRA,framerate={},height=1080,interlace-mode="
                        "progressive,pixel-aspect-ratio=1/1,width=1920",
                        outputRate)
          : fmt::format("video/x-raw,colorimetry=bt709,format=UYVY,framerate={},height=1080,interlace-mode="
                        "progressive,pixel-aspect-ratio=1/1,width=1920",
                        outputRate);
  // A full appsrc drops its oldest buffers instead of blocking the pushing thread. max-bytes=0
  // lifts the byte limit, leaving the buffer and time limits given at each use.
  const char* appSource =
      "appsrc block=false format=time is-live=true min-latency=0 stream-type=stream max-bytes=0 "
      "leaky-type=downstream";
  // Holds at most 1 s (in ns) or 100 buffers and then drops the oldest. The byte limit is added at
  // each use, none for the large raw pictures.
  const char* queue = "queue leaky=downstream max-size-buffers=100 max-size-time=1000000000";
  // The names `video` and `audio` are looked up by RunBarePipelineSender, and the audio branch
  // joins the video branch at `mux`. alignment=7 puts seven 188-byte transport stream packets,
  // 1316 bytes, into each buffer for SRT.
  return fmt::format(
      "{} name=video max-latency=0 max-buffers=100 max-time=500000000 ! capsfilter caps=\"{}\" ! "
      "videoconvertscale ! capsfilter caps=\"video/x-raw,format=NV12,height=1080,pixel-aspect-ratio=1/1,width=1920\" ! "
      "{} max-size-bytes=0 ! videorate average-period=0 max-duplication-time=100000000 skip-to-first=true ! "
      "videoconvertscale ! capsfilter caps=\"video/x-raw,framerate={},height=1080,pixel-aspect-ratio=1/1,"
      "width=1920,format=NV12\" ! "
      "x264enc bframes=0 key-int-max=25 tune=zerolatency speed-preset={} bitrate=2500 ! "
      "capsfilter caps=\"video/x-h264,profile=high\" ! h264parse ! identity ! "
      "mpegtsmux name=mux alignment=7 ! srtsink auto-reconnect=false uri=\"{}\" "
      "{} name=audio max-latency=1000000000 max-buffers=32 max-time=0 ! capsfilter "
      "caps=\"audio/x-raw,channel-mask=(bitmask)0x3,channels=2,format=F32LE,layout=interleaved,rate=48000\" ! "
      "{} max-size-bytes=100000000 ! audioresample ! capsfilter caps=\"audio/x-raw,rate=44100\" ! audioconvert ! "
      "capsfilter caps=\"audio/x-raw,format=S16LE\" ! volume volume=1.0 ! voaacenc bitrate=160000 ! "
      "capsfilter caps=\"audio/mpeg,channels=2\" ! aacparse ! mux.",
      appSource, inputCaps, queue, outputRate, StreamerNs::kX264SpeedPreset, options.uri, appSource, queue);
}

// Video buffers come from a pool, as a program that feeds appsrc for a long time takes them.
GstBufferPool* MakePicturePool(size_t bytes) {
  // The caller owns the pool and has to deactivate and release it.
  GstBufferPool* pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(pool);
  // Four buffers are allocated up front. A maximum of 0 means no limit, so taking a buffer does
  // not wait for the pipeline to return one.
  gst_buffer_pool_config_set_params(config, nullptr, static_cast<guint>(bytes), 4, 0);
  // Takes ownership of `config`, which must not be freed here. The configuration has to be set
  // before the pool is activated.
  gst_buffer_pool_set_config(pool, config);
  gst_buffer_pool_set_active(pool, TRUE);
  return pool;
}

// Writes 2 * count interleaved floats, the same value left and right. The phase follows the
// absolute sample number, so the 440 Hz tone runs on smoothly across frames of different lengths.
void FillTone(float* samples, int count, int64_t firstSample) {
  for (int s = 0; s < count; ++s) {
    float value = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440 * double(firstSample + s) / 48000.0));
    samples[2 * s] = samples[2 * s + 1] = value;
  }
}

// Rounds down to whole ns, without overflow in the multiplication: 1602 samples give 33375000 ns.
GstClockTime SamplesToTime(int64_t samples) { return gst_util_uint64_scale(guint64(samples), GST_SECOND, 48000); }

// --- the streamer ---------------------------------------------------------------------------------

class ReadyWaiter : public StreamerDelegate {
 public:
  // False on a failed start as well as on a timeout. A report that arrives before the wait begins
  // is not lost, because the flags are checked first.
  bool WaitUntilReady(std::chrono::seconds timeout) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _ready || _failed; }) && _ready;
  }

 private:
  // The first report counts as ready, whatever stage it names.
  void Streamer_HandleStreamingStartupProgress(int64_t, StreamingStartupProgress) override {
    std::lock_guard lock(_mutex);
    _ready = true;
    _changed.notify_all();
  }
  void Streamer_HandleStreamingStartupFailed(int64_t) override {
    std::lock_guard lock(_mutex);
    _failed = true;
    _changed.notify_all();
  }
  // Only logs: an error without a failed-start report leaves WaitUntilReady waiting for its
  // timeout.
  void Streamer_HandleError(std::string message) override { std::fprintf(stderr, "streamer: %s\n", message.c_str()); }

  std::mutex _mutex;
  std::condition_variable _changed;
  bool _ready = false;
  bool _failed = false;
};

}  // namespace

// The wording has to stay in step with the sscanf pattern in FromLog. The figures are rounded
// here, so reading them back gives the rounded values.
std::string PushTimes::ToLine() const {
  return fmt::format("push times: count={} median={:.3f} p99={:.3f} max={:.3f} at={:.2f}", count, medianMs, p99Ms,
                     maxMs, maxAtS);
}

// Empty if the file cannot be read or no line matches; with several matching lines the last one
// wins.
std::optional<PushTimes> PushTimes::FromLog(const std::string& logPath) {
  std::ifstream file(logPath);
  std::optional<PushTimes> found;
  for (std::string line; std::getline(file, line);) {
    PushTimes times;
    // All five figures must be read, so a cut-off line is passed over.
    if (std::sscanf(line.c_str(), "push times: count=%d median=%lf p99=%lf max=%lf at=%lf", &times.count,
                    &times.medianMs, &times.p99Ms, &times.maxMs, &times.maxAtS) == 5) {
      found = times;
    }
  }
  return found;
}

bool FrameRate::Parse(const std::string& text, FrameRate* rate) {
  char* end = nullptr;
  const double fps = std::strtod(text.c_str(), &end);
  // Rejects text without a number, text after the number and rates outside 1 to 240. The negated
  // range test also catches NaN, and *rate stays untouched on failure.
  if (end == text.c_str() || *end != '\0' || !(fps >= 1 && fps <= 240)) return false;
  // "25" becomes 25/1. For "29.97", 29.97 * 1.001 = 29.99997 rounds to 30, giving 30000/1001.
  if (fps == std::floor(fps)) {
    *rate = {static_cast<int>(fps), 1};
  } else {
    *rate = {static_cast<int>(std::lround(fps * 1.001)) * 1000, 1001};
  }
  return true;
}

// GStreamer has to be initialised by the caller. Answers 1 if the description cannot be parsed,
// and 0 after a requested stop.
int RunBarePipelineSender(const BarePipelineOptions& options) {
  InstallStopHandler();
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(MakeBarePipelineDescription(options).c_str(), &error);
  if (error != nullptr) {
    std::fprintf(stderr, "bare pipeline: %s\n", error->message);
    g_clear_error(&error);
    return 1;
  }
  // Each lookup returns a reference of its own, released at the end.
  GstElement* video = gst_bin_get_by_name(GST_BIN(pipeline), "video");
  GstElement* audio = gst_bin_get_by_name(GST_BIN(pipeline), "audio");
  const bool uyvy = options.input == PictureFormat::Uyvy709;
  const size_t pictureBytes = uyvy ? Testing::kTestPictureUyvyBytes : Testing::kTestPictureBytes;
  GstBufferPool* pool = MakePicturePool(pictureBytes);
  // The change of state may finish later, so the push below copes with a pipeline that has no
  // running time yet.
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  // Stamped as the streamer stamps: the running time of the first push, then by the audio's samples.
  GstClockTime base = GST_CLOCK_TIME_NONE;
  GstBus* bus = gst_element_get_bus(pipeline);
  PushTimer pushTimer;
  // The editor draws into its own buffer and takes it back once the call returns: the picture
  // goes into the pipeline's memory as a copy, as it does in the streamer.
  auto draw = [&](int64_t n, int, int64_t, std::vector<uint8_t>& hostPicture) {
    hostPicture.resize(pictureBytes);
    // The ids wrap round to 0 after the largest one a test picture can carry.
    const auto id = static_cast<uint32_t>(n % (Testing::kMaxTestPictureId + 1));
    uyvy ? Testing::DrawTestPictureUyvy(hostPicture.data(), id) : Testing::DrawTestPicture(hostPicture.data(), id);
  };
  auto push = [&](int64_t, int samples, int64_t firstSample, const std::vector<uint8_t>& hostPicture) {
    // As gst-launch does: a latency that changes is distributed again, so the sink's
    // synchronisation does not count pictures as late. The other messages are only read.
    while (GstMessage* message = gst_bus_pop(bus)) {
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) gst_bin_recalculate_latency(GST_BIN(pipeline));
      gst_message_unref(message);
    }
    if (base == GST_CLOCK_TIME_NONE) base = gst_element_get_current_running_time(pipeline);
    if (base == GST_CLOCK_TIME_NONE) return;  // not playing yet
    const GstClockTime pts = base + SamplesToTime(firstSample);
    // The difference of two converted positions, so this frame's end is exactly the next frame's
    // timestamp despite the rounding.
    const GstClockTime duration = SamplesToTime(firstSample + samples) - SamplesToTime(firstSample);
    // The measured time also includes allocating the sound buffer and computing the tone.
    pushTimer.Time([&] {
      GstBuffer* picture = nullptr;
      gst_buffer_pool_acquire_buffer(pool, &picture, nullptr);
      gst_buffer_fill(picture, 0, hostPicture.data(), hostPicture.size());
      GstMapInfo map;
      GST_BUFFER_PTS(picture) = GST_BUFFER_DTS(picture) = pts;
      GST_BUFFER_DURATION(picture) = duration;
      // Takes over the reference, so `picture` is not released here; it returns to the pool when
      // its last user lets go.
      gst_app_src_push_buffer(GST_APP_SRC(video), picture);

      // Two float channels: 1602 samples take 12816 bytes.
      GstBuffer* sound = gst_buffer_new_allocate(nullptr, size_t(samples) * 2 * sizeof(float), nullptr);
      gst_buffer_map(sound, &map, GST_MAP_WRITE);
      FillTone(reinterpret_cast<float*>(map.data), samples, firstSample);
      gst_buffer_unmap(sound, &map);
      GST_BUFFER_PTS(sound) = pts;
      GST_BUFFER_DURATION(sound) = duration;
      gst_app_src_push_buffer(GST_APP_SRC(audio), sound);
    });
  };
  PushOnGridUntilStopped<std::vector<uint8_t>>(options.sourceRate, draw, push);
  std::printf("%s\n", pushTimer.Result().ToLine().c_str());
  std::fflush(stdout);

  gst_object_unref(bus);
  // Elements must be in the NULL state before their last reference goes. This also makes them drop
  // the pictures they hold, before the pool is deactivated.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_buffer_pool_set_active(pool, FALSE);
  gst_object_unref(pool);
  gst_object_unref(video);
  gst_object_unref(audio);
  gst_object_unref(pipeline);
  return 0;
}

int RunStreamerSender(const FrameRate& sourceRate, const std::string& uri) {
  InstallStopHandler();
  auto gstreamerSupport = CreateGstreamerSupportUp();
  // Declared before the streamer, which is given a pointer to it, so it outlives the streamer on
  // the early return too.
  ReadyWaiter waiter;
  std::unique_ptr<Streamer> streamer = CreateStreamerUp(&waiter);
  Config config = MakeDefaultConfig();
  config.streamKey = uri;
  streamer->Start(config, sourceRate.Fps());
  if (!waiter.WaitUntilReady(20s)) {
    std::fprintf(stderr, "the streamer did not start\n");
    return 1;
  }
  struct Frame {
    VideoFrame video;
    AudioFrame audio;
  };
  PushTimer pushTimer;
  PushOnGridUntilStopped<Frame>(
      sourceRate,
      [](int64_t n, int samples, int64_t firstSample, Frame& frame) {
        frame.video = Testing::MakeNumberedVideoFrame(static_cast<uint32_t>(n % (Testing::kMaxTestPictureId + 1)));
        frame.audio = Testing::MakeToneAudioFrame(samples, firstSample);
      },
      [&](int64_t, int, int64_t, Frame& frame) {
        // Only PushFrame is timed; recycling the buffers stays outside the figure.
        pushTimer.Time([&] { streamer->PushFrame(frame.video, frame.audio); });
        // As the merge thread does once it has pushed a frame.
        RecycleVideoFrame(std::move(frame.video));
        frame.audio.RecycleBufferIfLastUser();
      });
  std::printf("%s\n", pushTimer.Result().ToLine().c_str());
  std::fflush(stdout);
  streamer->Stop();
  streamer.reset();
  return 0;
}

}  // namespace Tamsel::Bench
