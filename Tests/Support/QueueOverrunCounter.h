// Counts how often a leaky queue was full (each time it drops a buffer). Real-time tests use it to
// tell pictures that the network or a decoder lost from pictures that a CPU-starved encoder never
// took: the latter is what a live pipeline does on a machine too busy for it.
#pragma once

#include <gst/gst.h>

#include <atomic>

namespace Tamsel::Testing {

class QueueOverrunCounter {
 public:
  explicit QueueOverrunCounter(GstElement* queue);
  ~QueueOverrunCounter();
  QueueOverrunCounter(const QueueOverrunCounter&) = delete;
  QueueOverrunCounter& operator=(const QueueOverrunCounter&) = delete;

  int Count() const { return _count.load(); }

 private:
  static void StaticHandleOverrun(GstElement* queue, gpointer self);

  GstElement* _queue;
  gulong _handlerId;
  std::atomic<int> _count{0};
};

}  // namespace Tamsel::Testing
