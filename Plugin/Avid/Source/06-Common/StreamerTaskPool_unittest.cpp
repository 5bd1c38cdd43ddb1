#include "06-Common/StreamerTaskPool.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Tamsel::StreamerNs {
namespace {

// The thread that ran a task, and its scheduling policy.
struct TaskThread {
  pid_t id = 0;
  int policy = -1;
};

// A source and a chain of queues, each queue a task of its own, named as given ("" leaves the name
// to GStreamer, which numbers it). Runs to its end in a pipeline that `pool` adopts, with the
// first `pushedCount` queues as the sources that are pushed into, and answers the threads that ran
// the queues' tasks, by the queues' places in the chain.
std::vector<TaskThread> RunQueues(TaskPool& pool, const std::vector<std::string>& queueNames, size_t pushedCount = 0) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* source = gst_element_factory_make("fakesrc", nullptr);
  g_object_set(source, "num-buffers", 20, nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
  std::mutex mutex;
  std::vector<TaskThread> threads(queueNames.size());
  std::vector<GstElement*> queues;
  GstElement* previous = source;
  for (size_t i = 0; i < queueNames.size(); ++i) {
    GstElement* queue = gst_element_factory_make("queue", queueNames[i].empty() ? nullptr : queueNames[i].c_str());
    gst_bin_add(GST_BIN(pipeline), queue);
    gst_element_link(previous, queue);
    previous = queue;
    queues.push_back(queue);
    GstPad* pad = gst_element_get_static_pad(queue, "src");
    struct Record {
      std::mutex* mutex;
      TaskThread* thread;
    };
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer recordVp) {
          auto* record = static_cast<Record*>(recordVp);
          std::lock_guard lock(*record->mutex);
          *record->thread = {static_cast<pid_t>(syscall(SYS_gettid)), sched_getscheduler(0)};
          return GST_PAD_PROBE_OK;
        },
        new Record{&mutex, &threads[i]}, [](gpointer recordVp) { delete static_cast<Record*>(recordVp); });
    gst_object_unref(pad);
  }
  gst_element_link(previous, sink);
  pool.Adopt(GST_PIPELINE(pipeline), {queues.begin(), queues.begin() + static_cast<std::ptrdiff_t>(pushedCount)});

  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_TRUE(end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS);
  if (end) gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  std::lock_guard lock(mutex);
  return threads;
}

std::vector<pid_t> IdsOf(const std::vector<TaskThread>& threads) {
  std::vector<pid_t> ids;
  for (const TaskThread& thread : threads) ids.push_back(thread.id);
  return ids;
}

bool ThreadExists(pid_t thread) {
  return std::filesystem::exists("/proc/self/task/" + std::to_string(thread));
}

class StreamerTaskPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// GLib's pool, which GStreamer's tasks use otherwise, keeps two idle threads and hands them to
// whichever task comes: most tasks of the next pipeline ran on new threads.
TEST_F(StreamerTaskPoolTest, EachTaskRunsOnTheThreadOfItsKindInTheNextPipeline) {
  std::vector<pid_t> threads;
  {
    TaskPool pool;
    const std::vector<std::string> named = {"streamer-first", "streamer-second", "streamer-third", "streamer-fourth"};
    const std::vector<pid_t> first = IdsOf(RunQueues(pool, named));
    EXPECT_EQ(std::set<pid_t>(first.begin(), first.end()).size(), named.size()) << "one thread for each queue";
    EXPECT_EQ(IdsOf(RunQueues(pool, named)), first);
    // The same queues in another order keep their threads.
    const std::vector<pid_t> reversed = IdsOf(RunQueues(pool, {named.rbegin(), named.rend()}));
    EXPECT_EQ(std::vector<pid_t>(reversed.rbegin(), reversed.rend()), first);

    // Queues that GStreamer names ("queue12", then "queue14") are one kind: as many threads as
    // run at once, the same ones in the next pipeline.
    const std::vector<pid_t> unnamed = IdsOf(RunQueues(pool, {"", ""}));
    EXPECT_NE(unnamed[0], unnamed[1]);
    const std::vector<pid_t> unnamedAgain = IdsOf(RunQueues(pool, {"", ""}));
    EXPECT_EQ(std::set<pid_t>(unnamedAgain.begin(), unnamedAgain.end()), std::set<pid_t>(unnamed.begin(), unnamed.end()));
    threads = first;
    threads.insert(threads.end(), unnamed.begin(), unnamed.end());
  }
  // The threads end with the pool once its pipelines are gone.
  for (pid_t thread : threads) EXPECT_FALSE(ThreadExists(thread)) << thread;
}

// A push wakes the source's thread; at normal policy it took the pusher's CPU at once.
TEST_F(StreamerTaskPoolTest, ThePushedSourcesTasksRunAsBatchWorkAndNoOtherTask) {
  TaskPool pool;
  const std::vector<TaskThread> threads = RunQueues(pool, {"streamer-pushed", "streamer-other"}, 1);
  EXPECT_EQ(threads[0].policy, SCHED_BATCH);
  EXPECT_EQ(threads[1].policy, SCHED_OTHER);
}

}  // namespace
}  // namespace Tamsel::StreamerNs
