// The muxer's pacing and the cost of its merge.
//
//   build/Bench/tamsel_muxer_bench
//
// Tick deviation: the clock thread runs on the real steady clock at 29.97 frames per second with
// the editor's objects faked (time-of-frame notification, a tone pulled every tick), first on its
// own, then while a 1080p30 x264 encoder of the streamer's settings runs in the same process. Beside
// it, at the same time, a bare loop on a thread of the same kind sleeps to absolute deadlines on the
// same grid: what the machine itself allows. Each tick's start is compared with its place on the
// grid; p50, p99 and max are reported in microseconds, the muxer's as ratios of the bare loop's.
//
// Merge pass: the merge thread runs on a clock that never waits, so passes run back to back (the
// fallback picture with a silent block, emitted to a delegate that only counts); its cost per pass
// is reported beside the cost of making one silent block of 1600 samples, measured in the same run.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "02-Frame/AudioFrame.h"
#include "05-Base3/FpsInfo.h"
#include "02-Frame/BufferedVideoFrame.h"
#include "06-Common/Muxer.h"
#include "06-Common/MuxerClock.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "FakeHost/FakeAudioCallbacks.h"
#include "FakeHost/FakeNotificationSink.h"
#include "FakeHost/FakeTofCallbackParams.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class BenchDelegate final : public Tamsel::MuxerDelegate {
 public:
  Tamsel::HostHandlerSharedData* Muxer_GetSharedDataPtr() override { return &sharedData; }
  void Muxer_SetGuiStreamerFpsInfo(const Tamsel::FpsInfo&) override {}
  int64_t Muxer_StartStreamer(double) override { return 1; }
  void Muxer_StopStreamer() override {}
  void Muxer_SetStreamerFps(double) override {}
  void Muxer_NotifyAudioMonitorPlaybackWillStart() override {}
  void Muxer_NotifyAudioMonitorPlaybackDidStop() override {}
  void Muxer_EmitFrameToStream(const Tamsel::VideoFrame&, const Tamsel::AudioFrame&) override { ++emitted; }
  void Muxer_EmitMonitorAudioFrame(const Tamsel::AudioFrame&) override {}
  void Muxer_HandleClockTick() override {}

  Tamsel::HostHandlerSharedData sharedData;
  std::atomic<int64_t> emitted = 0;
  std::mutex mutex;
  std::vector<Clock::time_point> tickTimes;
};

// A clock on which nobody ever waits for time: passes run back to back.
class NoWaitMuxerClock final : public Tamsel::MuxerClock {
 public:
  TimePoint Now() override { return Clock::now(); }
  void SleepUntil(TimePoint) override {}
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                 std::optional<TimePoint> deadline, const std::function<bool()>& isDone) override {
    if (deadline) return isDone();
    condition.wait(lock, isDone);
    return true;
  }
  void NotifyAll(std::condition_variable& condition) override { condition.notify_all(); }
};

// A 1080p30 live x264 encoder of the streamer's settings, as the machine's load while streaming.
class EncoderLoad {
 public:
  EncoderLoad() {
    GError* error = nullptr;
    _pipeline = gst_parse_launch(
        "videotestsrc is-live=true pattern=snow ! video/x-raw,width=1920,height=1080,framerate=30/1 ! "
        "videoconvert ! x264enc tune=zerolatency speed-preset=superfast bframes=0 key-int-max=25 bitrate=6000 ! "
        "fakesink sync=false",
        &error);
    if (_pipeline == nullptr) {
      std::fprintf(stderr, "no encoder load: %s\n", error != nullptr ? error->message : "?");
      g_clear_error(&error);
      return;
    }
    gst_element_set_state(_pipeline, GST_STATE_PLAYING);
    std::this_thread::sleep_for(1s);  // past the encoder's start-up
  }
  ~EncoderLoad() {
    if (_pipeline == nullptr) return;
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    gst_object_unref(_pipeline);
  }
  bool IsRunning() const { return _pipeline != nullptr; }

 private:
  GstElement* _pipeline = nullptr;
};

struct Deviation {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

struct TickDeviations {
  Deviation muxer;
  Deviation bareLoop;
};

TickDeviations gUnloaded;
TickDeviations gLoaded;
double gSilentBlockNs = 0;
double gMergePassNs = 0;

// 29.97 frames per second: tick k belongs k x 1001/30000 s after the grid's origin.
constexpr int64_t kFrameDurationNumerator = 1001;
constexpr int64_t kFrameDurationDenominator = 30000;

std::chrono::nanoseconds GridOffset(size_t k) {
  return std::chrono::nanoseconds((int64_t(k) * kFrameDurationNumerator * 1'000'000'000 + kFrameDurationDenominator - 1) /
                                  kFrameDurationDenominator);
}

// Each tick's distance from its place on the grid. No tick starts before its place, so the origin is
// where the earliest tick relative to its place says.
Deviation DeviationsFromGrid(const std::vector<Clock::time_point>& ticks) {
  if (ticks.empty()) return {};
  Clock::time_point origin = ticks.front();
  for (size_t k = 0; k < ticks.size(); ++k) origin = std::min(origin, ticks[k] - GridOffset(k));
  std::vector<double> deviations;
  for (size_t k = 0; k < ticks.size(); ++k) {
    deviations.push_back(std::chrono::duration<double, std::micro>(ticks[k] - (origin + GridOffset(k))).count());
  }
  std::sort(deviations.begin(), deviations.end());
  const auto at = [&](double q) { return deviations[std::min(deviations.size() - 1, size_t(q * deviations.size()))]; };
  return {at(0.50), at(0.99), deviations.back()};
}

// The muxer's clock thread for `duration`: when each tick made its first call to the editor.
std::vector<Clock::time_point> RecordMuxerTicks(std::chrono::seconds duration) {
  BenchDelegate delegate;
  delegate.tickTimes.reserve(4000);
  auto notification = Tamsel::FakeHost::MakeFake<Tamsel::FakeHost::FakeNotificationSink>();
  // The notification is the tick's first call to the editor: its time stands for the tick's start.
  notification->SetHandler([&delegate](const Tamsel::FakeHost::FakeNotificationSink::Notification&) {
    std::lock_guard lock(delegate.mutex);
    delegate.tickTimes.push_back(Clock::now());
  });
  auto tofCallbackParams = Tamsel::FakeHost::MakeFake<Tamsel::FakeHost::FakeTofCallbackParams>();
  auto audioCallbacks = Tamsel::FakeHost::MakeFake<Tamsel::FakeHost::FakeAudioCallbacks>();
  {
    std::unique_ptr<Tamsel::Muxer> muxer = Tamsel::CreateMuxerUp(&delegate);
    muxer->SetSendroFpsInfo(Tamsel::MakeFpsInfo(kFrameDurationNumerator, kFrameDurationDenominator));
    muxer->SetAudioCallbacksQ(audioCallbacks.get());
    muxer->StartClock();
    muxer->SetNotificationCallbackQ(notification.get(), tofCallbackParams.get());
    std::this_thread::sleep_for(duration);
    muxer->SetNotificationCallbackQ(nullptr, nullptr);
    muxer->SetAudioCallbacksQ(nullptr);
    muxer->StopClock();
  }
  notification->Clear();
  std::lock_guard lock(delegate.mutex);
  return delegate.tickTimes;
}

// The least a tick can cost: a std::thread, like the clock thread, that sleeps to absolute deadlines
// on the same grid and notes when it woke.
std::vector<Clock::time_point> RecordBareLoopTicks(std::chrono::seconds duration) {
  std::vector<Clock::time_point> ticks;
  ticks.reserve(4000);
  std::thread loop([&] {
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + duration;
    for (size_t k = 0;; ++k) {
      const Clock::time_point deadline = start + GridOffset(k);
      if (deadline >= end) break;
      std::this_thread::sleep_until(deadline);
      ticks.push_back(Clock::now());
    }
  });
  loop.join();
  return ticks;
}

// Both at the same time, so that they share whatever the machine does meanwhile.
TickDeviations MeasureTickDeviations(std::chrono::seconds duration) {
  std::vector<Clock::time_point> bareTicks;
  std::thread bare([&] { bareTicks = RecordBareLoopTicks(duration); });
  std::vector<Clock::time_point> muxerTicks = RecordMuxerTicks(duration);
  bare.join();
  return {DeviationsFromGrid(muxerTicks), DeviationsFromGrid(bareTicks)};
}

void ReportDeviations(benchmark::State& state, const TickDeviations& deviations) {
  state.counters["muxer_p50_us"] = deviations.muxer.p50;
  state.counters["muxer_p99_us"] = deviations.muxer.p99;
  state.counters["muxer_max_us"] = deviations.muxer.max;
  state.counters["bare_p50_us"] = deviations.bareLoop.p50;
  state.counters["bare_p99_us"] = deviations.bareLoop.p99;
  state.counters["bare_max_us"] = deviations.bareLoop.max;
}

void BM_TickDeviation_Unloaded(benchmark::State& state) {
  for (auto _ : state) gUnloaded = MeasureTickDeviations(15s);
  ReportDeviations(state, gUnloaded);
}
BENCHMARK(BM_TickDeviation_Unloaded)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TickDeviation_WithEncoder(benchmark::State& state) {
  EncoderLoad load;
  if (!load.IsRunning()) {
    state.SkipWithError("x264enc is missing");
    return;
  }
  for (auto _ : state) gLoaded = MeasureTickDeviations(15s);
  ReportDeviations(state, gLoaded);
}
BENCHMARK(BM_TickDeviation_WithEncoder)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SilentBlock(benchmark::State& state) {
  for (auto _ : state) {
    Tamsel::AudioFrame audioFrame(Tamsel::ProvideAudioFrameBufferSp());
    audioFrame.GetBuffer().Configure(1600, 2);
    audioFrame.GetBuffer().FillRestWithSilence(0);
    benchmark::DoNotOptimize(audioFrame.GetBuffer().GetSamples().data());
    audioFrame.RecycleBufferIfLastUser();
  }
}
BENCHMARK(BM_SilentBlock);

void BM_MergePass(benchmark::State& state) {
  constexpr int64_t kPasses = 100'000;
  BenchDelegate delegate;
  NoWaitMuxerClock clock;
  std::unique_ptr<Tamsel::Muxer> muxer = Tamsel::CreateMuxerUp(&delegate, &clock);
  muxer->HandleVideoFrame(Tamsel::VideoFrame(Tamsel::VideoFrameKind::Sendro,
                                             Tamsel::BufferedVideoFrame(Tamsel::ProvideVideoFrameBufferSp())));
  for (auto _ : state) {
    delegate.emitted = 0;
    const auto begin = Clock::now();
    muxer->SetUserStreaming(true);
    muxer->HandleStreamingStartupReadyToReceiveFrames(1);
    while (delegate.emitted < kPasses) std::this_thread::yield();
    muxer->SetUserStreaming(false);
    const double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
    state.SetIterationTime(elapsed / 1e9);
    gMergePassNs = elapsed / static_cast<double>(delegate.emitted);
  }
  state.counters["ns_per_pass"] = gMergePassNs;
}
BENCHMARK(BM_MergePass)->Iterations(1)->UseManualTime();

class SilentBlockReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.benchmark_name() == "BM_SilentBlock") gSilentBlockNs = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  gst_init(nullptr, nullptr);
  benchmark::Initialize(&argc, argv);
  SilentBlockReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto printRatios = [](const char* title, const TickDeviations& d) {
    std::printf("%s: muxer p50 %.0f us, p99 %.0f us, max %.0f us; bare loop p50 %.0f us, p99 %.0f us, max %.0f us; "
                "muxer / bare loop: p50 %.2fx, p99 %.2fx, max %.2fx\n",
                title, d.muxer.p50, d.muxer.p99, d.muxer.max, d.bareLoop.p50, d.bareLoop.p99, d.bareLoop.max,
                d.muxer.p50 / std::max(d.bareLoop.p50, 1e-3), d.muxer.p99 / std::max(d.bareLoop.p99, 1e-3),
                d.muxer.max / std::max(d.bareLoop.max, 1e-3));
  };
  std::printf("\ntick deviation at 29.97 on %u cores\n", std::thread::hardware_concurrency());
  printRatios("  without load    ", gUnloaded);
  printRatios("  with the encoder", gLoaded);
  std::printf("merge pass: %.0f ns = %.1f silent blocks of 1600 samples\n", gMergePassNs,
              gMergePassNs / std::max(gSilentBlockNs, 1e-3));
  return 0;
}
