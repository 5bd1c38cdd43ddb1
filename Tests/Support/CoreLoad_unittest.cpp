#include "Support/CoreLoad.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace Tamsel::Testing {
namespace {

using namespace std::chrono_literals;
using Sample = CoreLoad::Sample;

TEST(CoreLoadTest, TheBusiestWholeWindowCounts) {
  const struct {
    const char* name;
    std::vector<Sample> samples;
    size_t window;
    double busiest;
  } cases[] = {
      {"idle", {{0, 10}, {0, 10}, {0, 10}}, 2, 0.0},
      {"busy throughout", {{10, 10}, {10, 10}, {10, 10}}, 2, 1.0},
      // A busy moment shorter than a window is diluted by the idle time around it.
      {"one busy sample", {{0, 10}, {10, 10}, {0, 10}, {0, 10}}, 2, 0.5},
      {"busy for a window", {{0, 10}, {10, 10}, {9, 10}, {0, 10}}, 2, 0.95},
      // Cores counted over differing spans (ticks come whole) weigh by their span.
      {"uneven samples", {{5, 10}, {15, 20}, {0, 10}}, 2, 20.0 / 30},
      {"shorter than a window", {{3, 10}, {5, 10}}, 5, 0.4},
      {"nothing measured", {}, 5, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(CoreLoad::BusiestShare(c.samples, c.window), c.busiest);
  }
}

// Keeps the calling thread on one core of those the process may use; that core's number, or -1.
int PinToOneCore() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
  }
  return -1;
}

// A core kept busy for longer than a window is a machine without a core to spare. The measure and
// the busy threads keep to one core, so that tests beside this one keep the others.
TEST(CoreLoadTest, ACoreBusyForAWholeWindowDidNotKeepUp) {
  std::thread measured([] {
    ASSERT_GE(PinToOneCore(), 0);
    CoreLoad load;  // the pinned thread's one core
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
      while (!stop) {
      }
    });
    std::this_thread::sleep_for(CoreLoad::kWindow * 2);
    load.Stop();
    stop = true;
    spinner.join();
    EXPECT_FALSE(load.KeptUp()) << load.Describe();
    EXPECT_NE(load.Describe().find("the core was busy "), std::string::npos) << load.Describe();
  });
  measured.join();
}

}  // namespace
}  // namespace Tamsel::Testing
