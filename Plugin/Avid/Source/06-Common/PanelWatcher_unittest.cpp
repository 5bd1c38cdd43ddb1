// The panel watcher's decisions on virtual time (exact times), and once on the real clock.
#include "06-Common/PanelWatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "06-Common/VirtualMuxerClock.h"

namespace Tamsel::Testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The watcher's thread appends call times while the test's thread reads them, so both sides take
// the mutex and CallTimes hands out a copy.
class RecordingPanelWatcherDelegate final : public PanelWatcherDelegate {
 public:
  RecordingPanelWatcherDelegate(MuxerClock& clock, MuxerClock::TimePoint start) : _clock(clock), _start(start) {}

  void PanelWatcher_StopStreamingIfNeededDueToPanelClosure() override {
    std::lock_guard lock(_mutex);
    _callTimes.push_back(_clock.Now() - _start);
  }

  // On the delegate's clock, from its start.
  std::vector<std::chrono::nanoseconds> CallTimes() {
    std::lock_guard lock(_mutex);
    return _callTimes;
  }

 private:
  MuxerClock& _clock;
  const MuxerClock::TimePoint _start;
  std::mutex _mutex;
  std::vector<std::chrono::nanoseconds> _callTimes;
};

// A watcher on a virtual clock of its own.
struct VirtualTimePanelWatcher {
  VirtualTimePanelWatcher() : watcher(CreatePanelWatcherUp(&delegate, &clock)) {}
  ~VirtualTimePanelWatcher() {
    // Lets a thread that waits in virtual time see that it is to end.
    clock.RunFreely();
    watcher.reset();
  }
  // Counts from the clock's start, as CallTimes does, so report times and expected call times
  // share one zero.
  bool RunUntil(std::chrono::nanoseconds elapsed) { return clock.RunUntil(clock.Start() + elapsed); }

  // The order matters: the delegate reads the clock's start as it is built, and the watcher's
  // thread uses both, so it is made last and destroyed first.
  VirtualMuxerClock clock{1};
  RecordingPanelWatcherDelegate delegate{clock, clock.Start()};
  std::unique_ptr<PanelWatcher> watcher;
};

enum class Watch { Started, Stopped };

struct WatchReport {
  std::chrono::milliseconds at;
  Watch watch;
};

struct PanelCase {
  const char* name;
  std::vector<WatchReport> reports;
  // Exact times from the clock's start; empty means that streaming is never stopped.
  std::vector<std::chrono::nanoseconds> expectedCalls;
};

TEST(PanelWatcherTest, StopsStreamingOnceNoPanelHasWatchedForOneAndAHalfSeconds) {
  // With stops at 0 and 1000 ms, the wait that ends at 1500 ms finds a newer report and calls
  // nothing; the next ends at 1500 + 1500 = 3000 ms. In the reload case the stop at 100 ms waits
  // until 1600 ms, the reports at 400 and 600 ms void that decision, and the second wait ends at
  // 3100 ms.
  const PanelCase cases[] = {
      {"a stop alone: one call 1.5 s later", {{0ms, Watch::Stopped}}, {1500ms}},
      {"the one panel closes", {{0ms, Watch::Started}, {200ms, Watch::Stopped}}, {1700ms}},
      {"a start alone: never", {{0ms, Watch::Started}}, {}},
      {"a panel that comes back within the wait", {{0ms, Watch::Stopped}, {1000ms, Watch::Started}}, {}},
      {"two stops 1 s apart: the first wait finds a newer report, a second wait follows",
       {{0ms, Watch::Stopped}, {1000ms, Watch::Stopped}},
       {3000ms}},
      {"a reload within the wait: judged after one more wait",
       {{0ms, Watch::Started}, {100ms, Watch::Stopped}, {400ms, Watch::Started}, {600ms, Watch::Stopped}},
       {3100ms}},
      {"two panels, one closes: streaming goes on",
       {{0ms, Watch::Started}, {0ms, Watch::Started}, {500ms, Watch::Stopped}},
       {}},
      {"two panels: 1.5 s after the last one closed",
       {{0ms, Watch::Started}, {0ms, Watch::Started}, {500ms, Watch::Stopped}, {1000ms, Watch::Stopped}},
       {2500ms}},
  };
  for (const PanelCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new watcher for each case, so that open watches and reports of one case do not count in
    // the next.
    VirtualTimePanelWatcher run;
    for (const WatchReport& report : testCase.reports) {
      ASSERT_TRUE(run.RunUntil(report.at));
      if (report.watch == Watch::Started) {
        run.watcher->HandlePanelStartedWatchingCombined();
      } else {
        run.watcher->HandlePanelStoppedWatchingCombined();
      }
    }
    // Far beyond the latest expected call at 3100 ms, so a surplus call would be recorded too.
    ASSERT_TRUE(run.RunUntil(10s));
    EXPECT_THAT(run.delegate.CallTimes(), ElementsAreArray(testCase.expectedCalls));
  }
}

TEST(PanelWatcherTest, DestructionDuringTheWaitDropsTheDecision) {
  VirtualTimePanelWatcher run;
  run.watcher->HandlePanelStoppedWatchingCombined();
  // Inside the wait, which would end at 1.5 s.
  ASSERT_TRUE(run.RunUntil(1s));

  // Without moving virtual time: the wait ends for the destructor, not for its deadline.
  run.watcher.reset();
  EXPECT_THAT(run.delegate.CallTimes(), IsEmpty());
}

TEST(PanelWatcherRealTimeTest, StopsStreamingOneAndAHalfSecondsAfterThePanelClosed) {
  // Taken before the reports, so the measured time cannot come out shorter than the watcher's own
  // wait.
  const auto start = std::chrono::steady_clock::now();
  RecordingPanelWatcherDelegate delegate{GetSteadyMuxerClock(), start};
  auto watcher = CreatePanelWatcherUp(&delegate);
  // Whether the thread wakes between the two reports or after both, it ends with no open watch and
  // makes one call.
  watcher->HandlePanelStartedWatchingCombined();
  watcher->HandlePanelStoppedWatchingCombined();
  std::this_thread::sleep_for(2s);
  // Joins the watcher's thread, so no call can still arrive while the times are read.
  watcher.reset();

  const auto callTimes = delegate.CallTimes();
  ASSERT_EQ(callTimes.size(), 1u);
  // Only a lower bound: a busy machine may wake the thread late.
  EXPECT_GE(callTimes[0], 1500ms);
}

}  // namespace
}  // namespace Tamsel::Testing
