#include "01-Base1/MainQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "01-Base1/Check.h"
#include "Support/LogCapture.h"
#include "Support/Threads.h"

namespace Tamsel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// Generous: the machines running the tests are shared and often loaded.
constexpr auto kPatience = 20s;

// Waits on the main queue until every function posted before has run.
void Flush() { ASSERT_TRUE(RunOnMainQueueAndWait([] {})); }

TEST(MainQueueTest, RunsPostsInOrderOnTheMainThread) {
  auto queue = CreateMainQueueUp();
  std::vector<int> order;
  std::vector<std::string> threadNames;
  // From two threads at once: each thread's posts keep their order, and nothing runs concurrently.
  std::vector<int> fromOther;
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) PostToMainQueue([&fromOther, i] { fromOther.push_back(i); });
  });
  for (int i = 0; i < 200; ++i) {
    PostToMainQueue([&, i] {
      order.push_back(i);
      if (i % 50 == 0) threadNames.push_back(Testing::CurrentThreadName());
    });
  }
  other.join();
  Flush();
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(fromOther, expected);
  EXPECT_THAT(threadNames, ElementsAre("Tamsel:Main", "Tamsel:Main", "Tamsel:Main", "Tamsel:Main"));
  EXPECT_FALSE(IsOnMainQueue());
}

// A function that throws (a failed check, say) is logged and ends nothing: the functions after it
// still run on the main queue.
TEST(MainQueueTest, FunctionThatThrowsLeavesTheQueueRunning) {
  Testing::LogCapture log;
  auto queue = CreateMainQueueUp();
  bool ranAfter = false;
  PostToMainQueue([] { Check(false); });
  PostToMainQueue([&ranAfter] { ranAfter = true; });
  Flush();
  EXPECT_TRUE(ranAfter);
  EXPECT_TRUE(log.Contains("Tamsel::MainQueueImp::MainThread_RunDueTasks: Error: failed check; the thread goes on"));
}

TEST(MainQueueTest, DelayedFunctionsNeverRunEarlyAndRunInOrderOfTheirTime) {
  auto queue = CreateMainQueueUp();
  struct Delayed {
    double delaySeconds;
    Clock::duration ranAfter{};
  };
  std::vector<Delayed> delayed = {{0.15}, {0.1}, {0.0}, {-1.0}, {0.02}, {0.1001}, {0.05}};
  std::vector<double> runOrder;
  std::mutex mutex;
  std::promise<void> allRan;
  int remaining = static_cast<int>(delayed.size());
  for (Delayed& entry : delayed) {
    auto postedAt = Clock::now();
    PostToMainQueueAfterDelay(entry.delaySeconds, [&, postedAt] {
      entry.ranAfter = Clock::now() - postedAt;
      runOrder.push_back(entry.delaySeconds);
      if (--remaining == 0) allRan.set_value();
    });
  }
  ASSERT_EQ(allRan.get_future().wait_for(kPatience), std::future_status::ready);
  for (const Delayed& entry : delayed) {
    auto asked = std::chrono::duration<double>(std::max(entry.delaySeconds, 0.0));
    EXPECT_GE(entry.ranAfter, asked) << "delay " << entry.delaySeconds;
  }
  // Immediate ones first, in posting order; then by due time.
  EXPECT_THAT(runOrder, ElementsAre(0.0, -1.0, 0.02, 0.05, 0.1, 0.1001, 0.15));
}

TEST(MainQueueTest, RunAndWaitFromOutsideAndInside) {
  auto queue = CreateMainQueueUp();
  // Outside: it runs on the main thread, after what was posted before, and has finished on return.
  std::vector<std::string> steps;
  PostToMainQueue([&] {
    std::this_thread::sleep_for(20ms);
    steps.push_back("posted");
  });
  std::string threadName;
  EXPECT_TRUE(RunOnMainQueueAndWait([&] {
    threadName = Testing::CurrentThreadName();
    steps.push_back("waited");
  }));
  EXPECT_EQ(threadName, "Tamsel:Main");
  // Inside: it runs at once instead of waiting for its own turn, which would never come.
  PostToMainQueue([&] {
    steps.push_back("outer begins");
    bool ran = RunOnMainQueueAndWait([&] { steps.push_back("inner"); });
    steps.push_back(ran ? "outer ends" : "inner did not run");
  });
  Flush();
  EXPECT_THAT(steps, ElementsAre("posted", "waited", "outer begins", "inner", "outer ends"));
}

TEST(MainQueueTest, ShutDownDropsQueuedWorkOnTheMainThreadAndReleasesWaiters) {
  Testing::LogCapture log;
  auto queue = CreateMainQueueUp();
  std::promise<void> busyStarted;
  std::promise<void> releaseBusy;
  std::shared_future<void> released = releaseBusy.get_future().share();
  PostToMainQueue([&] {
    busyStarted.set_value();
    released.wait();
  });
  busyStarted.get_future().wait();

  std::atomic<int> ran{0};
  auto token = std::make_shared<int>(0);
  // Records whether a queued function's captures were released on the main thread.
  struct ReleaseProbe {
    std::shared_ptr<std::atomic<int>> releasedOnMainQueue;
    ~ReleaseProbe() {
      if (releasedOnMainQueue && IsOnMainQueue()) ++*releasedOnMainQueue;
    }
  };
  auto releasedOnMainQueue = std::make_shared<std::atomic<int>>(0);
  auto probe = [&] {
    return std::make_shared<ReleaseProbe>(ReleaseProbe{releasedOnMainQueue});
  };
  PostToMainQueue([&ran, token, p = probe()] { ++ran; });
  PostToMainQueueAfterDelay(3600.0, [&ran, token, p = probe()] { ++ran; });
  std::future<bool> waiter = std::async(std::launch::async, [&] {
    return RunOnMainQueueAndWait([&] { ++ran; });
  });
  // Whether or not the waiter's function is queued by now, it must not run.
  std::this_thread::sleep_for(50ms);

  std::thread destroyer([&] { queue.reset(); });
  // The destroyer waits for the busy function; let it finish only once shutting down has begun,
  // which is when the queue stops being the current one.
  auto deadline = Clock::now() + kPatience;
  while (GetMainQueueContextQ() != nullptr && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(GetMainQueueContextQ(), nullptr) << "shutting down never began";
  PostToMainQueue([&ran] { ++ran; });
  releaseBusy.set_value();
  destroyer.join();

  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(*releasedOnMainQueue, 2);
  // Dropped either on posting or when the queue shut down, depending on who came first.
  EXPECT_TRUE(log.Contains("dropp"));
  auto names = Testing::ListThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Tamsel:Main"), 0);
}

TEST(MainQueueTest, ShutDownHandlersRunOnTheMainThreadInReverseOrder) {
  auto queue = CreateMainQueueUp();
  std::vector<std::string> calls;
  AddMainQueueShutdownHandler([&] { calls.push_back("first registered"); });
  PostToMainQueue([&] {
    AddMainQueueShutdownHandler([&] {
      calls.push_back(IsOnMainQueue() ? "second, on the main queue" : "second, elsewhere");
    });
  });
  Flush();
  EXPECT_TRUE(calls.empty());
  queue.reset();
  EXPECT_THAT(calls, ElementsAre("second, on the main queue", "first registered"));
}

TEST(MainQueueTest, WithoutAQueuePostsAreDroppedAndWaitsReturnAtOnce) {
  Testing::LogCapture log;
  auto token = std::make_shared<int>(0);
  bool ran = false;
  PostToMainQueue([&ran, token] { ran = true; });
  PostToMainQueueAfterDelay(0.01, [&ran, token] { ran = true; });
  EXPECT_FALSE(RunOnMainQueueAndWait([&ran] { ran = true; }));
  EXPECT_EQ(GetMainQueueContextQ(), nullptr);
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_TRUE(log.Contains("Tamsel::PostToMainQueue: there is no main queue; a function is dropped"));
}

TEST(MainQueueTest, ImmediateDestructionLeavesNoThreadBehind) {
  for (int cycle = 0; cycle < 30; ++cycle) {
    auto queue = CreateMainQueueUp();
    // Half of the cycles also leave work behind.
    if (cycle % 2) PostToMainQueue([] {});
  }
  auto names = Testing::ListThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Tamsel:Main"), 0);
}

TEST(MainQueueTest, SourcesOnTheContextAreDispatchedOnTheMainThread) {
  auto queue = CreateMainQueueUp();
  GMainContext* context = GetMainQueueContextQ();
  ASSERT_NE(context, nullptr);
  bool isThreadDefault = false;
  ASSERT_TRUE(RunOnMainQueueAndWait(
      [&] { isThreadDefault = g_main_context_get_thread_default() == context; }));
  EXPECT_TRUE(isThreadDefault);
  std::promise<std::string> dispatchedOn;
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer userData) -> gboolean {
        static_cast<std::promise<std::string>*>(userData)->set_value(Testing::CurrentThreadName());
        return G_SOURCE_REMOVE;
      },
      &dispatchedOn, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
  auto future = dispatchedOn.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(future.get(), "Tamsel:Main");
}

}  // namespace
}  // namespace Tamsel
