#include "06-Common/MuxerClock.h"

#include <limits>
#include <thread>

#include "01-Base1/Check.h"

namespace Tamsel {

namespace {

class SteadyMuxerClock final : public MuxerClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  void SleepUntil(TimePoint deadline) override {
    // sleep_until re-sleeps after a signal, so a deadline is never left early.
    std::this_thread::sleep_until(deadline);
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                 std::optional<TimePoint> deadline, const std::function<bool()>& isDone) override {
    if (!deadline) {
      condition.wait(lock, isDone);
      return true;
    }
    return condition.wait_until(lock, *deadline, isDone);
  }

  void NotifyAll(std::condition_variable& condition) override { condition.notify_all(); }
};

}  // namespace

MuxerClock& GetSteadyMuxerClock() {
  static auto* clock = new SteadyMuxerClock();
  return *clock;
}

MuxerClock::TimePoint GetGridTime(MuxerClock::TimePoint start, int64_t tickIndex, int64_t frameDurationNumerator,
                                  int64_t frameDurationDenominator) {
  Check(tickIndex >= 1 && frameDurationNumerator > 0 && frameDurationDenominator > 0);
  // 128 bits: a day of ticks times a nanosecond-scaled numerator overflows 64.
  const __int128 scaled = static_cast<__int128>(tickIndex - 1) * frameDurationNumerator * 1'000'000'000;
  __int128 nanoseconds = (scaled + frameDurationDenominator - 1) / frameDurationDenominator;
  // A grid that would run past the clock's range sleeps as long as it can.
  const __int128 headroom =
      static_cast<__int128>(std::numeric_limits<int64_t>::max()) - start.time_since_epoch().count();
  if (nanoseconds > headroom) nanoseconds = headroom;
  return start + std::chrono::nanoseconds(static_cast<int64_t>(nanoseconds));
}

}  // namespace Tamsel
