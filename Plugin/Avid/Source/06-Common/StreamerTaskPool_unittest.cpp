#include "06-Common/StreamerTaskPool.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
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

// A source and a chain of queues, each queue a task of its own, named as given ("" leaves the name
// to GStreamer, which numbers it). Runs to its end in a pipeline that `pool` adopts, and answers
// the kernel id of the thread that ran each queue's task, by the queue's place in the chain.
std::vector<pid_t> RunQueuesAndListTheirThreads(TaskPool& pool, const std::vector<std::string>& queueNames) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* source = gst_element_factory_make("fakesrc", nullptr);
  g_object_set(source, "num-buffers", 20, nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
  std::mutex mutex;
  std::vector<pid_t> threads(queueNames.size());
  GstElement* previous = source;
  for (size_t i = 0; i < queueNames.size(); ++i) {
    GstElement* queue = gst_element_factory_make("queue", queueNames[i].empty() ? nullptr : queueNames[i].c_str());
    gst_bin_add(GST_BIN(pipeline), queue);
    gst_element_link(previous, queue);
    previous = queue;
    GstPad* pad = gst_element_get_static_pad(queue, "src");
    struct Record {
      std::mutex* mutex;
      pid_t* thread;
    };
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer recordVp) {
          auto* record = static_cast<Record*>(recordVp);
          std::lock_guard lock(*record->mutex);
          *record->thread = static_cast<pid_t>(syscall(SYS_gettid));
          return GST_PAD_PROBE_OK;
        },
        new Record{&mutex, &threads[i]}, [](gpointer recordVp) { delete static_cast<Record*>(recordVp); });
    gst_object_unref(pad);
  }
  gst_element_link(previous, sink);
  pool.Adopt(GST_PIPELINE(pipeline));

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
    const std::vector<pid_t> first = RunQueuesAndListTheirThreads(pool, named);
    EXPECT_EQ(std::set<pid_t>(first.begin(), first.end()).size(), named.size()) << "one thread for each queue";
    EXPECT_EQ(RunQueuesAndListTheirThreads(pool, named), first);
    // The same queues in another order keep their threads.
    const std::vector<pid_t> reversed = RunQueuesAndListTheirThreads(pool, {named.rbegin(), named.rend()});
    EXPECT_EQ(std::vector<pid_t>(reversed.rbegin(), reversed.rend()), first);

    // Queues that GStreamer names ("queue12", then "queue14") are one kind: as many threads as
    // run at once, the same ones in the next pipeline.
    const std::vector<pid_t> unnamed = RunQueuesAndListTheirThreads(pool, {"", ""});
    EXPECT_NE(unnamed[0], unnamed[1]);
    const std::vector<pid_t> unnamedAgain = RunQueuesAndListTheirThreads(pool, {"", ""});
    EXPECT_EQ(std::set<pid_t>(unnamedAgain.begin(), unnamedAgain.end()), std::set<pid_t>(unnamed.begin(), unnamed.end()));
    threads = first;
    threads.insert(threads.end(), unnamed.begin(), unnamed.end());
  }
  // The threads end with the pool once its pipelines are gone.
  for (pid_t thread : threads) EXPECT_FALSE(ThreadExists(thread)) << thread;
}

}  // namespace
}  // namespace Tamsel::StreamerNs
