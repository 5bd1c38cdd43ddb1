// The plug-in's main queue: one serial thread, "Tamsel:Main", that runs a private GMainContext.
// Alerts, delayed calls, desktop notifications and everything that must happen on the main thread
// run there, one after another, in the order they were posted (a delayed function when its time
// has come).
//
// The queue is owned: whoever starts the plug-in creates it before the first component that posts
// to it and destroys it after the last one. Destroying it finishes the function that runs, drops
// every function still queued (destroying it on the main thread without calling it, because what
// it refers to may already be gone) and ends the thread. While no queue exists, posts are dropped
// with a log line.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>

namespace Tamsel {

class MainQueue {
 public:
  virtual ~MainQueue() = default;
};

// Starts the thread and makes it the process's main queue. Only one main queue exists at a time;
// a second is a failed check. The result must not be destroyed on the main queue itself.
std::unique_ptr<MainQueue> CreateMainQueueUp();

// Queues `function` to run on the main queue and returns at once. Callable from any thread.
void PostToMainQueue(std::function<void()> function);

// Queues `function` to run on the main queue once `delaySeconds` have passed (never earlier), and
// returns at once. A negative or NaN delay counts as none.
void PostToMainQueueAfterDelay(double delaySeconds, std::function<void()> function);

// Runs `function` on the main queue and waits until it has run. On the main queue itself it runs
// at once. Returns false, without running it, when there is no main queue or the queue is shut
// down before the function's turn.
bool RunOnMainQueueAndWait(const std::function<void()>& function);

// Whether the calling thread is the main queue's thread.
bool IsOnMainQueue();

// The main queue's context, for sources that must be dispatched on the main thread (it is also
// the thread-default context there); null when there is no main queue. Valid while the queue lives.
GMainContext* GetMainQueueContextQ();

// Registers `handler` to run on the main queue when the current queue shuts down, after the queued
// functions were dropped and before the thread ends; handlers run in the reverse order of their
// registration. Main-thread state (a bus connection, a window) is released there. Dropped with a
// log line when there is no main queue.
void AddMainQueueShutdownHandler(std::function<void()> handler);

}  // namespace Tamsel
