// The sleep watcher: tells the hub that the computer is about to sleep (so that streaming stops
// first) and that it woke up (so that the user learns why the stream stopped). It listens to
// logind's PrepareForSleep signal on the system bus and holds a delay inhibitor while the computer
// is awake, so that logind waits for the hub's will-sleep handler before it suspends.
//
//   awake, inhibitor held ──PrepareForSleep(true)──► HandleWillSleep ──► inhibitor released ──► sleep
//   ──PrepareForSleep(false)──► HandleDidWakeUp ──► inhibitor taken again
//
// A logind that restarts knows nothing of the inhibitors of the one before: the watcher follows
// logind's bus name and takes an inhibitor from each new owner. When the system bus connection
// closes, it connects again, a second later at first and then at growing intervals up to a minute.
// Without a system bus or logind the watcher starts all the same and reports nothing until they
// come.
//
// Both reports run on the main queue with the watcher's delegate mutex held, which comes before the
// hub's instance mutex: the watcher must not be destroyed while that mutex is held.
#pragma once

#include <memory>
#include <string>

namespace Tamsel {

class SleepWatcher {
 public:
  SleepWatcher() = default;
  virtual ~SleepWatcher() = default;
  SleepWatcher(const SleepWatcher&) = delete;
  SleepWatcher& operator=(const SleepWatcher&) = delete;
};

// Implemented by the module hub. Both are called on the main queue.
class SleepWatcherDelegate {
 public:
  virtual ~SleepWatcherDelegate() = default;

  // The computer is about to sleep: stop streaming, and write whether the user was streaming.
  virtual void SleepWatcher_HandleWillSleep(bool* wasUserStreaming) = 0;
  // The computer woke up; `wasUserStreaming` is what the last will-sleep report wrote (false when
  // there was none since the last wake).
  virtual void SleepWatcher_HandleDidWakeUp(bool wasUserStreaming) = 0;
};

// Starts watching on the main queue. `delegate` must outlive the watcher; after the destructor has
// returned it is never called again.
std::unique_ptr<SleepWatcher> CreateSleepWatcherUp(SleepWatcherDelegate* delegate);
// The same on the bus at `systemBusAddress` in place of the system bus (tests).
std::unique_ptr<SleepWatcher> CreateSleepWatcherUp(SleepWatcherDelegate* delegate,
                                                   const std::string& systemBusAddress);

}  // namespace Tamsel
