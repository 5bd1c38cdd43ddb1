// A virtual time source for tests of the muxer's threads. Time stands still until a test (or a fake
// that plays slow work) moves it; a thread that sleeps or waits with a deadline wakes only when
// virtual time reaches that deadline.
//
// RunUntil moves time the way the real clock would, but deterministically: it waits until every one
// of the muxer's threads is blocked in this clock (asleep, in a timed wait, or idle), then jumps to
// the earliest deadline and repeats, up to the given time.
//
//   VirtualMuxerClock clock;
//   auto muxer = CreateMuxerUp(&delegate, &clock);
//   …
//   clock.RunUntil(clock.Start() + 100ms);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "06-Common/MuxerClock.h"

namespace Tamsel::Testing {

class VirtualMuxerClock final : public MuxerClock {
 public:
  // `threadCount`: the threads that wait on this clock (the muxer has two).
  explicit VirtualMuxerClock(int threadCount = 2);

  TimePoint Now() override;
  void SleepUntil(TimePoint deadline) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                 std::optional<TimePoint> deadline, const std::function<bool()>& isDone) override;
  void NotifyAll(std::condition_variable& condition) override;

  // Virtual time at construction: an arbitrary point far from 0.
  TimePoint Start() const { return _start; }
  // Virtual time as an offset from Start().
  std::chrono::nanoseconds Elapsed();

  // Moves time forward by `duration` at once (slow work on the calling thread); sleepers whose
  // deadline passes wake.
  void AdvanceBy(std::chrono::nanoseconds duration);
  // Lets the threads run, moving time from deadline to deadline, until virtual time is `until` and
  // every thread is blocked again. Fails the calling test (returns false) when the threads do not
  // settle within a few seconds of real time.
  bool RunUntil(TimePoint until);
  bool RunFor(std::chrono::nanoseconds duration) { return RunUntil(Now() + duration); }
  // Waits until every thread is blocked in this clock, without moving time.
  bool Settle();
  // From now on no deadline holds anybody: sleeps and timed waits end at once (for the end of a
  // test, so that the muxer's destructor can join its threads).
  void RunFreely();

 private:
  struct Waiter {
    std::optional<TimePoint> deadline;
    std::condition_variable* condition;  // null for SleepUntil
    std::mutex* mutex;                   // the waiter's own mutex (null for SleepUntil)
    bool woken = false;
  };

  // With _mutex held: sets the time and marks waiters whose deadline passed as woken; returns the
  // ones that wait on a condition of their own, to be notified without _mutex held (through their
  // mutex and condition, which belong to the muxer: the record itself may be gone by then).
  std::vector<Waiter*> MutexLocked_SetNow(TimePoint now);
  int MutexLocked_BlockedCount() const;

  const int _threadCount;
  const TimePoint _start;
  std::mutex _mutex;
  std::condition_variable _changed;  // time moved, or a thread blocked or woke
  TimePoint _now;
  std::vector<Waiter*> _waiters;
  bool _free = false;
};

}  // namespace Tamsel::Testing
