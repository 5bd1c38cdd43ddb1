// The no-video tracker's decisions, with its delayed checks on virtual time, and once on the main
// queue in real time.
#include "06-Common/TvuTracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "01-Base1/MainQueue.h"
#include "Support/DesktopServices.h"

namespace Tamsel::Testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// Plays the hub: its instance mutex, its answer whether the plug-in's video is unavailable, and
// what reaches the muxer and the user.
class RecordingTvuTrackerDelegate final : public TvuTrackerDelegate {
 public:
  // Names of what reached the muxer and the user, in order: "unavailable", "available" (the muxer's
  // video-unavailable flag), "pending", "not-pending" (its pending flag), "alert".
  std::vector<std::string> Events() {
    // Returns a copy made under the lock, so a test can poll while a delayed check on another
    // thread is still appending.
    std::lock_guard lock(_eventsMutex);
    return _events;
  }
  int LockCount() const { return _lockCount.load(); }

  void TvuTracker_Lock_ModuleInstanceMutex() override {
    instanceMutex.lock();
    // Written only after the lock is taken, because the instance mutex is what guards the owner
    // and the depth.
    _owner = std::this_thread::get_id();
    ++_lockDepth;
    ++_lockCount;
  }
  void TvuTracker_Unlock_ModuleInstanceMutex() override {
    // The mutex is recursive, so the owner is forgotten only at the outermost release: going from
    // depth 2 to 1 keeps it. This must come before the unlock, after which another thread may
    // write both fields.
    if (--_lockDepth == 0) _owner = {};
    instanceMutex.unlock();
  }
  bool TvuTracker_ModuleInstanceMutexLocked_IsSendroVideoUnavailable() override {
    EXPECT_TRUE(IsInstanceMutexHeldByCaller());
    // Independent of what SetSendroVideoUnavailable told the tracker. A case can therefore report
    // the video unavailable while this still answers false, and the tracker then shows neither
    // picture nor alert.
    return !isPluginVideoEnabled.load();
  }
  void TvuTracker_SetMuxerSendroVideoUnavailable(bool unavailable) override {
    Record(unavailable ? "unavailable" : "available");
  }
  void TvuTracker_SetMuxerPotentiallyPendingTvu(bool pending) override {
    Record(pending ? "pending" : "not-pending");
  }
  void TvuTracker_AsyncShowTvuAlert() override { Record("alert"); }

  // What the hub answers when asked whether the plug-in's video is unavailable.
  std::atomic<bool> isPluginVideoEnabled{true};
  std::recursive_mutex instanceMutex;

 private:
  bool IsInstanceMutexHeldByCaller() const { return _lockDepth > 0 && _owner == std::this_thread::get_id(); }
  void Record(std::string event) {
    // Muxer and alert calls must arrive with the instance mutex held. A violation fails the test
    // and names the event, but the event is still recorded.
    EXPECT_TRUE(IsInstanceMutexHeldByCaller()) << event;
    // Taken inside the instance mutex; Events() takes this one alone, so the two cannot deadlock.
    std::lock_guard lock(_eventsMutex);
    _events.push_back(std::move(event));
  }

  // Touched only by the thread that holds instanceMutex.
  int _lockDepth = 0;
  std::thread::id _owner;
  std::atomic<int> _lockCount{0};
  std::mutex _eventsMutex;
  std::vector<std::string> _events;
};

// Holds the delegate's instance mutex, as the hub does around every ModuleInstanceMutexLocked_ call.
class InstanceMutexHeld {
 public:
  explicit InstanceMutexHeld(RecordingTvuTrackerDelegate& delegate) : _delegate(delegate) {
    _delegate.TvuTracker_Lock_ModuleInstanceMutex();
  }
  ~InstanceMutexHeld() { _delegate.TvuTracker_Unlock_ModuleInstanceMutex(); }
  InstanceMutexHeld(const InstanceMutexHeld&) = delete;
  InstanceMutexHeld& operator=(const InstanceMutexHeld&) = delete;

 private:
  RecordingTvuTrackerDelegate& _delegate;
};


// Delayed calls that run when the test moves virtual time past them, in the order they are due.
class VirtualDelayedCalls {
 public:
  // The returned function keeps a pointer to this object, which must stay in place for as long as
  // the tracker may schedule.
  TvuDelayedCallScheduler Scheduler() {
    return [this](double delaySeconds, std::function<void()> function) {
      // The key is the due time in whole milliseconds: a 1.0 s delay asked for at 500 is due at
      // 1500. Calls due at the same time keep the order in which they were scheduled.
      _calls.emplace(_nowMs + std::llround(delaySeconds * 1000), std::move(function));
    };
  }
  int64_t NowMs() const { return _nowMs; }

  // Runs the calls due up to `ms`, calling `afterEach` after each of them.
  void RunUntil(int64_t ms, const std::function<void()>& afterEach) {
    // Looks at the earliest call afresh on each round, so a call scheduled by one that just ran
    // also runs if it is due by then.
    while (!_calls.empty() && _calls.begin()->first <= ms) {
      // Taken out of the map before it runs, so the function may schedule further calls.
      auto call = _calls.extract(_calls.begin());
      // Time moves to the due moment first, so events of a check due at 1100 are stamped 1100 even
      // when the run goes to 3000.
      _nowMs = call.key();
      call.mapped()();
      afterEach();
    }
    _nowMs = ms;
  }

 private:
  int64_t _nowMs = 0;
  std::multimap<int64_t, std::function<void()>> _calls;
};

// The hub's side: what it tells the tracker, with the instance mutex held where the hub holds it.
enum class Action {
  StartStreaming,
  StopStreaming,
  StatusStreaming,
  VideoUnavailable,
  PluginVideoDisabled,
  Frame,
  TickCheckbox,
};

struct Step {
  // Steps must be listed in ascending time, since RunUntil sets the clock to whatever it is given;
  // steps with equal times run in list order.
  int64_t atMs;
  Action action;
};

struct TrackerCase {
  const char* name;
  // The delegate's answer at the start; a PluginVideoDisabled step turns it to false later.
  bool isPluginVideoEnabled;
  std::vector<Step> steps;
  // "<ms> <event>", see RecordingTvuTrackerDelegate::Events.
  std::vector<std::string> expectedEvents;
};

// A tracker whose delayed checks run on virtual time.
struct VirtualTimeTracker {
  explicit VirtualTimeTracker(bool isPluginVideoEnabled) {
    delegate.isPluginVideoEnabled = isPluginVideoEnabled;
    tracker = CreateTvuTrackerUp(&delegate, calls.Scheduler());
  }

  void Apply(Action action) {
    // Handled before the lock because the tracker takes this call without the instance mutex,
    // unlike the other actions.
    if (action == Action::TickCheckbox) {
      tracker->HandleDoNotShowTvuAlertAgain();
      return;
    }
    InstanceMutexHeld held(delegate);
    switch (action) {
      case Action::StartStreaming:
        tracker->ModuleInstanceMutexLocked_HandleUserStreamingFlagPotentiallyChanged(true);
        break;
      case Action::StopStreaming:
        tracker->ModuleInstanceMutexLocked_HandleUserStreamingFlagPotentiallyChanged(false);
        break;
      case Action::StatusStreaming:
        tracker->ModuleInstanceMutexLocked_HandleStreamingStatusChangedToStreaming();
        break;
      case Action::VideoUnavailable:
        tracker->ModuleInstanceMutexLocked_SetSendroVideoUnavailable(true);
        break;
      case Action::PluginVideoDisabled:
        // Changed before the tracker is told, because the tracker asks for this answer during the
        // call and evaluates nothing while it is still enabled.
        delegate.isPluginVideoEnabled = false;
        tracker->ModuleInstanceMutexLocked_HandlePluginVideoBecameDisabled();
        break;
      case Action::Frame:
        tracker->ModuleInstanceMutexLocked_HandleSendroVideoFrameReceived();
        break;
      case Action::TickCheckbox:
        break;
    }
  }

  // Runs the steps, then virtual time up to `untilMs`, and returns the events, each stamped with
  // the virtual time at which it happened.
  std::vector<std::string> Run(const std::vector<Step>& steps, int64_t untilMs) {
    std::vector<std::string> stamped;
    // Stamps the events not seen yet with the current virtual time. It has to run after each step
    // and each delayed call, or events would get a later time than their own.
    auto stampNew = [&] {
      const auto events = delegate.Events();
      while (stamped.size() < events.size()) {
        stamped.push_back(std::to_string(calls.NowMs()) + " " + events[stamped.size()]);
      }
    };
    for (const Step& step : steps) {
      // A check due exactly at a step's time runs before that step.
      calls.RunUntil(step.atMs, stampNew);
      Apply(step.action);
      stampNew();
    }
    calls.RunUntil(untilMs, stampNew);
    return stamped;
  }

  RecordingTvuTrackerDelegate delegate;
  VirtualDelayedCalls calls;
  // Declared last and so destroyed first, while the delegate and the scheduler it uses still
  // exist.
  std::unique_ptr<TvuTracker> tracker;
};

TEST(TvuTrackerTest, ShowsTheVideoUnavailablePictureWhenStreamingWithoutTheEditorsVideo) {
  using enum Action;
  // The order of events tells the two paths apart. An immediate decision ends with "not-pending",
  // since the evaluation reports the pending flag last; a delayed check clears that flag first and
  // then shows picture and alert. With evaluations at 0 and 500, the check due at 1000 finds a
  // newer id pending and leaves no event.
  const TrackerCase cases[] = {
      {"not streaming: the muxer is told at once, no alert", false, {{0, VideoUnavailable}}, {"0 unavailable"}},
      {"no picture since streaming started: picture and alert at once",
       false,
       {{0, StartStreaming}, {0, VideoUnavailable}},
       {"0 unavailable", "0 alert", "0 not-pending"}},
      {"the stream starting with the plug-in's video disabled",
       false,
       {{0, StartStreaming}, {10, StatusStreaming}},
       {"10 unavailable", "10 alert", "10 not-pending"}},
      {"pictures were flowing: a picture within the second prevents picture and alert",
       false,
       {{0, StartStreaming}, {0, Frame}, {100, VideoUnavailable}, {600, Frame}},
       {"100 pending", "600 available", "1100 not-pending"}},
      {"pictures were flowing and none came within the second",
       false,
       {{0, StartStreaming}, {0, Frame}, {100, VideoUnavailable}},
       {"100 pending", "1100 not-pending", "1100 unavailable", "1100 alert"}},
      {"two evaluations 0.5 s apart: only the second one's check acts",
       false,
       {{0, StartStreaming}, {0, Frame}, {0, VideoUnavailable}, {500, PluginVideoDisabled}},
       {"0 pending", "500 pending", "1500 not-pending", "1500 unavailable", "1500 alert"}},
      {"plug-in video enabled: the stream starting evaluates nothing",
       true,
       {{0, StartStreaming}, {10, StatusStreaming}},
       {}},
      {"plug-in video enabled: the check only clears the pending flag",
       true,
       {{0, StartStreaming}, {0, Frame}, {0, VideoUnavailable}},
       {"0 pending", "1000 not-pending"}},
      {"the checkbox silences the alert, not the picture",
       false,
       {{0, TickCheckbox}, {0, StartStreaming}, {0, VideoUnavailable}},
       {"0 unavailable", "0 not-pending"}},
      {"a picture ends the video-unavailable picture at once",
       false,
       {{0, StartStreaming}, {0, VideoUnavailable}, {200, Frame}},
       {"0 unavailable", "0 alert", "0 not-pending", "200 available"}},
      {"a check scheduled while streaming does nothing once streaming stopped",
       false,
       {{0, StartStreaming}, {0, Frame}, {0, VideoUnavailable}, {400, StopStreaming}},
       {"0 pending", "1000 not-pending"}},
      {"pictures of an earlier stream do not count for the next one",
       false,
       {{0, StartStreaming}, {0, Frame}, {100, StopStreaming}, {200, StartStreaming}, {300, VideoUnavailable}},
       {"300 unavailable", "300 alert", "300 not-pending"}},
  };
  for (const TrackerCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // A new tracker for each case, because a ticked checkbox is never unticked. Running to 3000
    // leaves time for the latest check in the table, due at 1500.
    VirtualTimeTracker run(testCase.isPluginVideoEnabled);
    EXPECT_THAT(run.Run(testCase.steps, 3000), ElementsAreArray(testCase.expectedEvents));
  }
}

TEST(TvuTrackerTest, ACheckPendingAtDestructionDoesNothingWhenItFires) {
  using enum Action;
  // Both ways must hold, as the destructor also marks the tracker as gone.
  for (bool isPrepared : {true, false}) {
    SCOPED_TRACE(isPrepared ? "prepared, then destroyed" : "destroyed without preparing");
    VirtualTimeTracker run(false);
    // Stops at 500, halfway to the check due at 1000, so that it is still pending when the tracker
    // goes.
    run.Run({{0, StartStreaming}, {0, Frame}, {0, VideoUnavailable}}, 500);
    if (isPrepared) run.tracker->PrepareForDestruction();
    run.tracker.reset();
    const int lockCount = run.delegate.LockCount();

    // The check fires at 1000 with a dangling tracker pointer. It shares ownership of the liveness
    // token, reads there that the tracker is gone, and returns before using the pointer.
    run.calls.RunUntil(2000, [] {});
    EXPECT_THAT(run.delegate.Events(), ElementsAreArray({"pending"}));
    // It did not even take the hub's instance mutex.
    EXPECT_EQ(run.delegate.LockCount(), lockCount);
  }
}

TEST(TvuTrackerRealTimeTest, TheDelayedCheckActsOnTheMainQueueOneSecondLater) {
  auto mainQueue = CreateMainQueueUp();
  RecordingTvuTrackerDelegate delegate;
  delegate.isPluginVideoEnabled = false;
  auto tracker = CreateTvuTrackerUp(&delegate);
  // Taken before the check is scheduled, and the end time after its events are seen, so the
  // measured span cannot come out shorter than the real delay.
  const auto scheduled = std::chrono::steady_clock::now();
  {
    // Released at the end of this block: the delayed check needs the same mutex, and holding it
    // during the wait would block a check on another thread.
    InstanceMutexHeld held(delegate);
    tracker->ModuleInstanceMutexLocked_HandleUserStreamingFlagPotentiallyChanged(true);
    tracker->ModuleInstanceMutexLocked_HandleSendroVideoFrameReceived();
    tracker->ModuleInstanceMutexLocked_SetSendroVideoUnavailable(true);
  }
  // One event comes from scheduling and three from the check. A timeout ends the test here, as the
  // comparisons below need the complete list.
  ASSERT_TRUE(WaitUntil([&] { return delegate.Events().size() == 4; }, 10000));
  const auto decided = std::chrono::steady_clock::now();

  EXPECT_THAT(delegate.Events(), ElementsAreArray({"pending", "not-pending", "unavailable", "alert"}));
  // Only a lower bound, since a busy machine may run the check late.
  EXPECT_GE(decided - scheduled, 1s);
  // The fourth event is recorded while the check still holds the liveness mutex, so the check may
  // not have returned yet; this call waits for it. The instance mutex must not be held here,
  // because the check takes it after the liveness mutex.
  tracker->PrepareForDestruction();
  tracker.reset();
}

}  // namespace
}  // namespace Tamsel::Testing
