// The streaming threads of the send pipelines, kept from one stream to the next.
//
// Every stream builds a new pipeline, and GStreamer runs each element's streaming task on a thread
// of its default pool, most of which end soon after the stream. The threads allocate what their
// elements need there: x264 about 130 MB when it opens, on the thread of the queue in front of
// it. glibc serves each thread from an arena of its own and keeps what is freed there for the
// next thread that takes the arena, and each stream's new threads took other arenas than the last:
// the memory kept climbed by tens of MB a stream. The pool runs the tasks of the pipelines it
// adopts on threads of its own, one for each element's pad: the next stream's task of that pad
// runs on the same thread again, and finds there the memory the last stream freed.
//
// GStreamer numbers the elements it names itself with a count that goes up for the whole process
// (webrtcbin's "queue3", "nicesrc7"); their tasks are matched by factory name instead. Tasks of one
// kind that run at once each have a thread. The threads end with the pool.
//
// The tasks of the sources that a caller pushes into run as batch work (SCHED_BATCH): a push wakes
// the source's thread, which at normal policy took the pushing thread's CPU at once and converted
// its picture (about 6 ms for 1080p) in the middle of the push. As batch work it waits for the
// pushing thread to give the CPU up; it gets the same share of the CPU as before.
#pragma once

#include <gst/gst.h>

#include <vector>

namespace Tamsel::StreamerNs {

class TaskPool {
 public:
  TaskPool();
  // Lets go of the pool; its threads end once no task of an adopted pipeline holds it any more.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Every streaming task that `pipeline` starts from now on runs on the pool's threads, those of
  // `pushedSources` (elements of the pipeline) as batch work. Takes the synchronous handler of the
  // pipeline's bus, which must have none; call it while the pipeline is in NULL.
  void Adopt(GstPipeline* pipeline, const std::vector<GstElement*>& pushedSources = {});

 private:
  GstTaskPool* _gstTaskPool;
};

}  // namespace Tamsel::StreamerNs
