// The mode switcher's countdown on virtual time (exact report times), and once on the real clock.
#include "06-Common/StreamingModeSwitcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "06-Common/VirtualMuxerClock.h"
#include "Settings/Config.h"

namespace Tamsel::Testing {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

// Stands in for the hub and stamps each report with the time of its arrival. The switcher's thread
// writes the reports while the test's thread reads them, hence the mutex. No deadlock can arise
// with the switcher's own mutex, because the switcher has released it before it reports.
class RecordingSwitcherDelegate final : public StreamingModeSwitcherDelegate {
 public:
  struct Report {
    std::chrono::nanoseconds at;  // on the delegate's clock, from its start
    bool isClockRunning;
  };

  RecordingSwitcherDelegate(MuxerClock& clock, MuxerClock::TimePoint start) : _clock(clock), _start(start) {}

  void StreamingModeSwitcher_FillConfig(Config* config) override {
    std::lock_guard lock(_mutex);
    ++_fillConfigCount;
    config->streamingModeSwitchDelayMs = switchDelayMs;
  }
  void StreamingModeSwitcher_BgHandlePotentialEffectiveStreamingModeSwitch(bool isClockRunning) override {
    std::lock_guard lock(_mutex);
    _reports.push_back({_clock.Now() - _start, isClockRunning});
  }

  // Returns a copy, so the caller can walk through it without the lock while further reports may
  // arrive.
  std::vector<Report> Reports() {
    std::lock_guard lock(_mutex);
    return _reports;
  }
  int FillConfigCount() {
    std::lock_guard lock(_mutex);
    return _fillConfigCount;
  }

  // What FillConfig hands out.
  int switchDelayMs = 600;

 private:
  MuxerClock& _clock;
  const MuxerClock::TimePoint _start;
  std::mutex _mutex;
  int _fillConfigCount = 0;
  std::vector<Report> _reports;
};

// A switcher on a virtual clock of its own.
struct VirtualTimeSwitcher {
  // The delay goes in first: making the switcher reads it at once.
  explicit VirtualTimeSwitcher(int switchDelayMs) {
    delegate.switchDelayMs = switchDelayMs;
    switcher = CreateStreamingModeSwitcherUp(&delegate, &clock);
  }
  ~VirtualTimeSwitcher() {
    // Lets a thread that sleeps in virtual time see that it is to end.
    clock.RunFreely();
    // Joins the switcher's thread, so nothing can call the delegate or use the clock once these
    // are destroyed.
    switcher.reset();
  }
  // Takes a time since the clock's start, the same origin that the reports' times have.
  bool RunUntil(std::chrono::nanoseconds elapsed) { return clock.RunUntil(clock.Start() + elapsed); }

  // The order of these members matters: the delegate is built from the clock, and both must
  // outlive the switcher.
  VirtualMuxerClock clock{1};
  RecordingSwitcherDelegate delegate{clock, clock.Start()};
  std::unique_ptr<StreamingModeSwitcher> switcher;
};

struct ClockChange {
  std::chrono::milliseconds at;
  bool isClockRunning;
};
// Both bounds are inclusive; they lie one poll (25 ms) apart.
struct ExpectedReport {
  std::chrono::milliseconds earliest;
  std::chrono::milliseconds latest;
  bool isClockRunning;
};
// The changes are listed in order of time, and at least one report is expected, as the test takes
// the last one's time to know how long to run.
struct CountdownCase {
  const char* name;
  int switchDelayMs;
  std::vector<ClockChange> changes;
  std::vector<ExpectedReport> reports;
};

TEST(StreamingModeSwitcherTest, ReportsOnceTheClockHasStayedInOneStateForTheDelay) {
  // Each change sets the deadline to its own time plus the delay. With 600 ms, a start at 0 is due
  // at 600; a stop at 300 moves that to 900, so only false is reported. A stop at 700 comes after
  // the first report, which is out by 625, and gets its own at 1300. With 4007 ms, polls every 25
  // ms from 0 first pass the deadline at 4025, inside the window up to 4032.
  const CountdownCase cases[] = {
      {"default delay: a start is reported once, with true", 600, {{0ms, true}}, {{600ms, 625ms, true}}},
      {"a stop within the delay replaces the start", 600, {{0ms, true}, {300ms, false}}, {{900ms, 925ms, false}}},
      {"changes further apart than the delay are reported one by one",
       600,
       {{0ms, true}, {700ms, false}},
       {{600ms, 625ms, true}, {1300ms, 1325ms, false}}},
      {"delay 0: every change at the next poll", 0, {{0ms, true}, {100ms, false}}, {{0ms, 25ms, true}, {100ms, 125ms, false}}},
      {"a delay that is no whole number of polls", 4007, {{0ms, false}}, {{4007ms, 4032ms, false}}},
  };
  for (const CountdownCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    VirtualTimeSwitcher run(testCase.switchDelayMs);
    for (const ClockChange& change : testCase.changes) {
      ASSERT_TRUE(run.RunUntil(change.at));
      if (change.isClockRunning) {
        run.switcher->HandleClockStarted();
      } else {
        run.switcher->HandleClockStopped();
      }
    }
    // Runs on past the last window, so that a surplus report would show in the count.
    ASSERT_TRUE(run.RunUntil(testCase.reports.back().latest + 2s));

    const auto reports = run.delegate.Reports();
    // Has to stop the test on a mismatch, as the loop below indexes both lists.
    ASSERT_EQ(reports.size(), testCase.reports.size());
    for (size_t index = 0; index < reports.size(); ++index) {
      EXPECT_GE(reports[index].at, testCase.reports[index].earliest) << "report " << index;
      EXPECT_LE(reports[index].at, testCase.reports[index].latest) << "report " << index;
      EXPECT_EQ(reports[index].isClockRunning, testCase.reports[index].isClockRunning) << "report " << index;
    }
  }
}

TEST(StreamingModeSwitcherTest, ReadsTheDelayOnceWhenMade) {
  VirtualTimeSwitcher run(600);
  // Comes after the constructor has read 600. Were the setting read again at the start, the report
  // would come at the first poll, well before 600 ms.
  run.delegate.switchDelayMs = 0;
  run.switcher->HandleClockStarted();
  ASSERT_TRUE(run.RunUntil(2s));

  const auto reports = run.delegate.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_GE(reports[0].at, 600ms);
  EXPECT_EQ(run.delegate.FillConfigCount(), 1);
}

TEST(StreamingModeSwitcherRealTimeTest, ReportsAStartOnceAndNeverBeforeTheDelay) {
  // Taken before the start is handled, so the measured time can't come out shorter than the delay.
  const auto start = std::chrono::steady_clock::now();
  RecordingSwitcherDelegate delegate{GetSteadyMuxerClock(), start};
  auto switcher = CreateStreamingModeSwitcherUp(&delegate);
  switcher->HandleClockStarted();
  // Long enough for a report to be due on any machine, and for a second one to show up.
  std::this_thread::sleep_for(1500ms);
  // Joins the thread, so the list of reports is final when it is read.
  switcher.reset();

  const auto reports = delegate.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].isClockRunning);
  EXPECT_GE(reports[0].at, 600ms);
}

TEST(StreamingModeSwitcherRealTimeTest, DestructionDuringACountdownEndsItWithoutAReport) {
  const auto start = std::chrono::steady_clock::now();
  RecordingSwitcherDelegate delegate{GetSteadyMuxerClock(), start};
  delegate.switchDelayMs = 60'000;
  auto switcher = CreateStreamingModeSwitcherUp(&delegate);
  switcher->HandleClockStarted();
  std::this_thread::sleep_for(300ms);

  const auto destructionStart = std::chrono::steady_clock::now();
  switcher.reset();
  // The thread ends at its next poll (25 ms), not at the deadline a minute away: half of that is
  // more than a busy machine can add.
  EXPECT_LT(std::chrono::steady_clock::now() - destructionStart, 30s);
  // The thread checks for quitting before it looks at the deadline, so a countdown cut short
  // leaves no report behind.
  EXPECT_THAT(delegate.Reports(), IsEmpty());
}

}  // namespace
}  // namespace Tamsel::Testing
