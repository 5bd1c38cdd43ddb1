// Where the muxer's two threads take their time from: the steady clock in the plug-in, a virtual
// clock in tests (see VirtualMuxerClock.h), so that tick grids can be checked without real sleeps.
//
// Every wait of the two threads goes through this interface, idle waits included, and every wake-up
// of such a wait goes through NotifyAll, so a virtual clock always knows which threads are blocked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace Tamsel {

class MuxerClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~MuxerClock() = default;

  virtual TimePoint Now() = 0;
  // Returns once Now() has reached `deadline` (at once when it already has).
  virtual void SleepUntil(TimePoint deadline) = 0;
  // With `lock` held on the mutex that guards what `isDone` reads: waits on `condition` until
  // `isDone()` or until Now() reaches `deadline` (no deadline: only the former). Returns isDone().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                         std::optional<TimePoint> deadline, const std::function<bool()>& isDone) = 0;
  // Wakes every thread waiting on `condition`. The caller has changed what the waiters test, under
  // the mutex they wait with.
  virtual void NotifyAll(std::condition_variable& condition) = 0;
};

// The process's steady clock; one shared object, never destroyed.
MuxerClock& GetSteadyMuxerClock();

// Tick k (from 1) of a grid that starts at `start`: start + (k - 1) x the frame duration
// numerator/denominator seconds, rounded up to a whole nanosecond. Computed from the start each time,
// so rounding never accumulates.
MuxerClock::TimePoint GetGridTime(MuxerClock::TimePoint start, int64_t tickIndex, int64_t frameDurationNumerator,
                                  int64_t frameDurationDenominator);

}  // namespace Tamsel
