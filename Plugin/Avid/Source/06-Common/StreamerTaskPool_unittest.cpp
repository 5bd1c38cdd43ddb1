#include "06-Common/StreamerTaskPool.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

// A task on the source pad of a queue that GStreamer names (the kind "queue:src"), alone in a
// pipeline that `pool` adopts. Its function notes the thread it runs on and, once let go, stops its
// task and returns, as a task that ends its own streaming does; the task is joined only when asked.
class QueueTask {
 public:
  QueueTask(TaskPool& pool, bool isHeld) : _pipeline(gst_pipeline_new(nullptr)), _isHeld(isHeld) {
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    gst_bin_add(GST_BIN(_pipeline), queue);
    _pad = gst_element_get_static_pad(queue, "src");
    pool.Adopt(GST_PIPELINE(_pipeline));
    gst_pad_start_task(_pad, &StaticRun, this, nullptr);
  }
  ~QueueTask() {
    LetGo();
    Join();
    gst_object_unref(_pad);
    gst_object_unref(_pipeline);
  }
  QueueTask(const QueueTask&) = delete;
  QueueTask& operator=(const QueueTask&) = delete;

  // The thread that runs the function, once it has run; 0 if it has not after 30 s.
  pid_t Thread() {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, std::chrono::seconds(30), [this] { return _thread != 0; });
    return _thread;
  }

  void LetGo() {
    {
      std::lock_guard lock(_mutex);
      _isHeld = false;
    }
    _changed.notify_all();
  }

  // Stops the task if it runs and joins it (nothing when it was joined before).
  void Join() { gst_pad_stop_task(_pad); }

 private:
  static void StaticRun(gpointer selfVp) {
    auto& self = *static_cast<QueueTask*>(selfVp);
    {
      std::unique_lock lock(self._mutex);
      self._thread = static_cast<pid_t>(syscall(SYS_gettid));
      self._changed.notify_all();
      self._changed.wait(lock, [&] { return !self._isHeld; });
    }
    GST_OBJECT_LOCK(self._pad);
    if (GstTask* task = GST_PAD_TASK(self._pad)) gst_task_stop(task);
    GST_OBJECT_UNLOCK(self._pad);
  }

  GstElement* _pipeline;
  GstPad* _pad;
  std::mutex _mutex;
  std::condition_variable _changed;
  pid_t _thread = 0;  // under _mutex
  bool _isHeld;       // under _mutex
};

// Whether `thread` ends within 10 s. A joined thread leaves /proc a moment after the join has
// returned (the kernel releases it after it wakes the joiner): 50-300 us here.
bool ThreadEnds(pid_t thread) {
  const std::string path = "/proc/self/task/" + std::to_string(thread);
  for (int i = 0; i < 10'000 && std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !std::filesystem::exists(path);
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
  for (pid_t thread : threads) EXPECT_TRUE(ThreadEnds(thread)) << thread;
}

// A push wakes the source's thread; at normal policy it took the pusher's CPU at once.
TEST_F(StreamerTaskPoolTest, ThePushedSourcesTasksRunAsBatchWorkAndNoOtherTask) {
  TaskPool pool;
  const std::vector<TaskThread> threads = RunQueues(pool, {"streamer-pushed", "streamer-other"}, 1);
  EXPECT_EQ(threads[0].policy, SCHED_BATCH);
  EXPECT_EQ(threads[1].policy, SCHED_OTHER);
}

// A join of a task that stopped earlier waited until its thread was idle, and the thread had
// taken the next task of its kind in the meantime, another pipeline's: the join returned only
// when that pipeline stopped, and never where that stop waited for the joiner.
TEST_F(StreamerTaskPoolTest, AJoinWaitsForItsOwnTaskNotForTheNextOneOnItsThread) {
  TaskPool pool;
  QueueTask stopped(pool, /*isHeld=*/false);
  const pid_t thread = stopped.Thread();
  ASSERT_NE(thread, 0);
  // The thread takes the next task once the stopped one's function has returned; a task started
  // before that runs on a thread of its own, and is let go and started again.
  std::unique_ptr<QueueTask> running;
  for (int attempt = 0; !running || running->Thread() != thread; ++attempt) {
    ASSERT_LT(attempt, 1000) << "no task of the kind ran on the stopped task's thread";
    if (running) {
      running.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    running = std::make_unique<QueueTask>(pool, /*isHeld=*/true);
  }

  std::future<void> joined = std::async(std::launch::async, [&] { stopped.Join(); });
  // Not a judgement of time: the join returns at once, or waits until the running task is let go.
  EXPECT_TRUE(joined.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
      << "the join waited for the next task on its thread";
  running.reset();
  joined.get();
}

}  // namespace
}  // namespace Tamsel::StreamerNs
