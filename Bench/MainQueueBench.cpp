// Cost of handing work to the main queue (a GLib context on its own thread) beside the plainest
// serial executor: one thread taking functions from a deque under a mutex and condition variable.
//
//   build/Bench/tamsel_main_queue_bench
//
// Two measures for each: a round trip (post a function and wait until it has run) and a burst of
// 1000 posts followed by a wait for the last one. Prints ratios of medians at the end; machines are
// shared and noisy, so read the ratios, not the absolute times.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "01-Base1/MainQueue.h"
#include "BenchMedians.h"

namespace {

constexpr int kBurstSize = 1000;

// The baseline: a serial executor with nothing but a standard deque, mutex and condition variable.
class PlainSerialExecutor {
 public:
  PlainSerialExecutor() : _thread([this] { Run(); }) {}
  ~PlainSerialExecutor() {
    Post(nullptr);
    _thread.join();
  }

  void Post(std::function<void()> function) {
    std::lock_guard lock(_mutex);
    _functions.push_back(std::move(function));
    _wake.notify_one();
  }

  void RunAndWait(const std::function<void()>& function) {
    std::mutex mutex;
    std::condition_variable done;
    bool isDone = false;
    Post([&] {
      function();
      std::lock_guard lock(mutex);
      isDone = true;
      done.notify_one();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return isDone; });
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> function;
      {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [&] { return !_functions.empty(); });
        function = std::move(_functions.front());
        _functions.pop_front();
      }
      if (!function) return;
      function();
    }
  }

  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _functions;
  std::thread _thread;
};

void BM_MainQueueRoundTrip(benchmark::State& state) {
  auto queue = Tamsel::CreateMainQueueUp();
  int counter = 0;
  for (auto _ : state) Tamsel::RunOnMainQueueAndWait([&] { ++counter; });
  benchmark::DoNotOptimize(counter);
}

void BM_PlainExecutorRoundTrip(benchmark::State& state) {
  PlainSerialExecutor executor;
  int counter = 0;
  for (auto _ : state) executor.RunAndWait([&] { ++counter; });
  benchmark::DoNotOptimize(counter);
}

void BM_MainQueueBurst(benchmark::State& state) {
  auto queue = Tamsel::CreateMainQueueUp();
  int counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurstSize; ++i) Tamsel::PostToMainQueue([&] { ++counter; });
    Tamsel::RunOnMainQueueAndWait([] {});
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * kBurstSize);
}

void BM_PlainExecutorBurst(benchmark::State& state) {
  PlainSerialExecutor executor;
  int counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurstSize; ++i) executor.Post([&] { ++counter; });
    executor.RunAndWait([] {});
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * kBurstSize);
}

BENCHMARK(BM_MainQueueRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_PlainExecutorRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_MainQueueBurst)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_PlainExecutorBurst)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  const auto medians = Tamsel::Bench::RunBenchmarksForMedians(argc, argv);
  if (!medians) return 1;

  const double mainQueueRoundTrip = medians->Of("BM_MainQueueRoundTrip");
  const double plainRoundTrip = medians->Of("BM_PlainExecutorRoundTrip");
  const double mainQueueBurst = medians->Of("BM_MainQueueBurst");
  const double plainBurst = medians->Of("BM_PlainExecutorBurst");
  if (mainQueueRoundTrip > 0 && plainRoundTrip > 0) {
    std::printf("\nmain queue / plain executor, round trip:      %.2fx\n",
                mainQueueRoundTrip / plainRoundTrip);
  }
  if (mainQueueBurst > 0 && plainBurst > 0) {
    std::printf("main queue / plain executor, burst of %d: %.2fx\n", kBurstSize,
                mainQueueBurst / plainBurst);
  }
  return 0;
}
