#include "Support/CoreWait.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace Tamsel::Testing {
namespace {

using namespace std::chrono_literals;

// Keeps the calling thread on one core of those the process may use.
bool PinToOneCore() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

TEST(CoreWaitTest, ThreadsThatShareOneCoreWaitForIt) {
  // Three busy threads on one core: each is ready to run all the time and runs a third of it.
  std::atomic<bool> stop{false};
  std::atomic<int> pinned{0};
  std::vector<std::thread> spinners;
  CoreWait wait({::getpid()});
  for (int i = 0; i < 3; ++i) {
    spinners.emplace_back([&] {
      pinned += PinToOneCore() ? 1 : 0;
      while (!stop) {
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  wait.Stop();
  stop = true;
  for (auto& spinner : spinners) spinner.join();
  ASSERT_EQ(pinned, 3);
  EXPECT_FALSE(wait.KeptUp()) << wait.Describe();
}

}  // namespace
}  // namespace Tamsel::Testing
