/*
 * Keeps a simulated time that moves only when a test advances it, and tracks which threads are
 * blocked on it. SleepUntil and WaitUntil register a Waiter from the calling thread's stack;
 * marking it woken takes it out of the blocked count before its thread has run. Settle and
 * RunUntil compare that count with the thread count to tell when the threads are idle. Where both
 * are held, a waiter's own mutex is locked before the clock's `_mutex`, so wake-ups are sent after
 * `_mutex` is released.
 */
#include "06-Common/VirtualMuxerClock.h"

#include <algorithm>
#include <utility>

namespace Tamsel::Testing {

namespace {

// Real time that RunUntil and Settle grant the threads to block again; generous for sanitizer
// builds on a loaded machine, and only ever reached when a test is broken.
constexpr auto kSettleTimeLimit = std::chrono::seconds(30);

}  // namespace

VirtualMuxerClock::VirtualMuxerClock(int threadCount)
    : _threadCount(threadCount), _start(TimePoint(std::chrono::hours(1000))), _now(_start) {}

MuxerClock::TimePoint VirtualMuxerClock::Now() {
  std::lock_guard lock(_mutex);
  return _now;
}

std::chrono::nanoseconds VirtualMuxerClock::Elapsed() {
  std::lock_guard lock(_mutex);
  return _now - _start;
}

void VirtualMuxerClock::SleepUntil(TimePoint deadline) {
  std::unique_lock lock(_mutex);
  if (_free || _now >= deadline) {
    return;
  }
  // Without a condition of its own, a sleeper waits on `_changed` and needs no separate
  // notification.
  Waiter waiter{deadline, nullptr, nullptr};
  _waiters.push_back(&waiter);
  _changed.notify_all();
  _changed.wait(lock, [&waiter] { return waiter.woken; });
  std::erase(_waiters, &waiter);
  _changed.notify_all();
}

// The caller holds `lock` on entry and again on return. Each wake-up, spurious ones included,
// unregisters the waiter and tests isDone afresh; once the deadline is reached, the result is
// whatever isDone says then.
bool VirtualMuxerClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                                  std::optional<TimePoint> deadline, const std::function<bool()>& isDone) {
  for (;;) {
    if (isDone()) {
      return true;
    }
    Waiter waiter{deadline, &condition, lock.mutex()};
    {
      std::lock_guard clockLock(_mutex);
      if (deadline && (_free || _now >= *deadline)) {
        return isDone();
      }
      _waiters.push_back(&waiter);
      _changed.notify_all();
    }
    // Whoever wakes this waiter (NotifyAll, or time passing the deadline) holds `lock`'s mutex while
    // it notifies, so the wake-up cannot fall between the registration above and this wait.
    condition.wait(lock);
    std::lock_guard clockLock(_mutex);
    std::erase(_waiters, &waiter);
    _changed.notify_all();
  }
}

void VirtualMuxerClock::NotifyAll(std::condition_variable& condition) {
  {
    std::lock_guard lock(_mutex);
    for (Waiter* waiter : _waiters) {
      if (waiter->condition == &condition) {
        // Marked before the thread runs, so that Settle cannot mistake a notified thread for a
        // blocked one.
        waiter->woken = true;
      }
    }
    _changed.notify_all();
  }
  condition.notify_all();
}

// Needs `_mutex` held. Time never goes back. The caller must notify the returned waiters'
// conditions after unlocking, while sleepers are woken here through `_changed`.
std::vector<VirtualMuxerClock::Waiter*> VirtualMuxerClock::MutexLocked_SetNow(TimePoint now) {
  _now = std::max(_now, now);
  std::vector<Waiter*> conditionWaiters;
  for (Waiter* waiter : _waiters) {
    if (!waiter->woken && waiter->deadline && *waiter->deadline <= _now) {
      waiter->woken = true;
      if (waiter->condition != nullptr) {
        conditionWaiters.push_back(waiter);
      }
    }
  }
  _changed.notify_all();
  return conditionWaiters;
}

int VirtualMuxerClock::MutexLocked_BlockedCount() const {
  return static_cast<int>(std::count_if(_waiters.begin(), _waiters.end(), [](const Waiter* w) { return !w->woken; }));
}

void VirtualMuxerClock::AdvanceBy(std::chrono::nanoseconds duration) {
  // Copied out because a Waiter may be gone from its thread's stack once `_mutex` is released.
  std::vector<std::pair<std::mutex*, std::condition_variable*>> toWake;
  {
    std::lock_guard lock(_mutex);
    for (Waiter* waiter : MutexLocked_SetNow(_now + duration)) {
      toWake.emplace_back(waiter->mutex, waiter->condition);
    }
  }
  for (auto [mutex, condition] : toWake) {
    std::lock_guard lock(*mutex);
    condition->notify_all();
  }
}

void VirtualMuxerClock::RunFreely() {
  std::vector<std::pair<std::mutex*, std::condition_variable*>> toWake;
  {
    std::lock_guard lock(_mutex);
    _free = true;
    for (Waiter* waiter : _waiters) {
      // Waits without a deadline stay blocked until NotifyAll.
      if (!waiter->woken && waiter->deadline) {
        waiter->woken = true;
        if (waiter->condition != nullptr) toWake.emplace_back(waiter->mutex, waiter->condition);
      }
    }
    _changed.notify_all();
  }
  for (auto [mutex, condition] : toWake) {
    std::lock_guard lock(*mutex);
    condition->notify_all();
  }
}

bool VirtualMuxerClock::Settle() {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, kSettleTimeLimit, [this] { return MutexLocked_BlockedCount() == _threadCount; });
}

// Steps from deadline to deadline, letting the threads block again in between. With deadlines at
// 10 and 25 ms and `until` at 20, time goes to 10, then to 20, and the second waiter stays
// blocked. A deadline equal to `until` is still served.
bool VirtualMuxerClock::RunUntil(TimePoint until) {
  std::unique_lock lock(_mutex);
  for (;;) {
    if (!_changed.wait_for(lock, kSettleTimeLimit, [this] { return MutexLocked_BlockedCount() == _threadCount; })) {
      return false;
    }
    std::optional<TimePoint> earliest;
    for (const Waiter* waiter : _waiters) {
      if (!waiter->woken && waiter->deadline && (!earliest || *waiter->deadline < *earliest)) {
        earliest = waiter->deadline;
      }
    }
    if (!earliest || *earliest > until) {
      // No unwoken deadline is due by `until`, so the returned list is empty.
      MutexLocked_SetNow(until);
      return true;
    }
    std::vector<std::pair<std::mutex*, std::condition_variable*>> toWake;
    for (Waiter* waiter : MutexLocked_SetNow(*earliest)) {
      toWake.emplace_back(waiter->mutex, waiter->condition);
    }
    lock.unlock();
    for (auto [mutex, condition] : toWake) {
      std::lock_guard waiterLock(*mutex);
      condition->notify_all();
    }
    lock.lock();
  }
}

}  // namespace Tamsel::Testing
