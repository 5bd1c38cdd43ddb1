#include "06-Common/StreamerTaskPool.h"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "01-Base1/DebugLog.h"
#include "01-Base1/MiscFuncs2-Linux.h"

namespace Tamsel::StreamerNs {
namespace {

// The quark under which a task carries its TaskKind.
GQuark TaskKindQuark() {
  static const GQuark sQuark = g_quark_from_static_string("tamsel-task-kind");
  return sQuark;
}

// What a worker's thread shares with the pool: the function it runs, and the count of the
// functions it was given and of those that have returned.
struct WorkerState {
  std::mutex mutex;
  std::condition_variable changed;
  GstTaskPoolFunction function = nullptr;  // under mutex: the function running, or none
  void* data = nullptr;                    // under mutex
  uint64_t startedRuns = 0;                // under mutex
  uint64_t finishedRuns = 0;               // under mutex
  bool quitting = false;                   // under mutex
};

// One function given to a worker: the handle that a push answers and a join takes. A join waits
// for its own run only: a task stopped and joined later leaves its thread idle in between, and
// the next task of its kind, another pipeline's, may already run there.
class WorkerRun {
 public:
  // Waits until the function of this run has returned.
  void Join() const {
    std::unique_lock lock(_stateSp->mutex);
    _stateSp->changed.wait(lock, [this] { return _stateSp->finishedRuns >= _number; });
  }

 private:
  friend class Worker;
  std::shared_ptr<WorkerState> _stateSp;
  uint64_t _number = 0;
};

// One thread, which runs the tasks of one kind, one after the other.
class Worker {
 public:
  explicit Worker(bool isBatchWork) : _stateSp(std::make_shared<WorkerState>()) {
    _thread = std::thread([stateSp = _stateSp, isBatchWork] { Run(*stateSp, isBatchWork); });
  }
  ~Worker() {
    {
      std::lock_guard lock(_stateSp->mutex);
      _stateSp->quitting = true;
    }
    _stateSp->changed.notify_all();
    // The pool's last reference can go on one of its own threads, when a task is freed at the end
    // of its function there; that thread keeps the state it shares with us and ends by itself.
    if (_thread.get_id() == std::this_thread::get_id()) {
      _thread.detach();
    } else {
      _thread.join();
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts `function` when the worker is idle and makes `run` its run; false when it is busy.
  bool TryStart(GstTaskPoolFunction function, void* data, WorkerRun& run) {
    {
      std::lock_guard lock(_stateSp->mutex);
      if (_stateSp->function) return false;
      _stateSp->function = function;
      _stateSp->data = data;
      run._stateSp = _stateSp;
      run._number = ++_stateSp->startedRuns;
    }
    _stateSp->changed.notify_all();
    return true;
  }

 private:
  static void Run(WorkerState& state, bool isBatchWork) {
    SetThreadName("Tamsel:Streamer:Task");
    if (isBatchWork) {
      // Allowed to any thread; the threads its tasks start (an encoder's) inherit it.
      const sched_param parameters{};
      if (int error = pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters); error != 0) {
        DebugLog("Tamsel::StreamerNs::Worker::Run: the thread stays at normal policy: {}", std::strerror(error));
      }
    }
    std::unique_lock lock(state.mutex);
    while (true) {
      state.changed.wait(lock, [&] { return state.quitting || state.function; });
      if (!state.function) return;
      GstTaskPoolFunction function = state.function;
      void* data = state.data;
      lock.unlock();
      function(data);
      lock.lock();
      state.function = nullptr;
      state.data = nullptr;
      ++state.finishedRuns;
      state.changed.notify_all();
    }
  }

  std::shared_ptr<WorkerState> _stateSp;
  std::thread _thread;
};

// A task's kind, and whether it runs as batch work.
struct TaskKind {
  std::string name;
  bool isBatchWork = false;
};

class Workers {
 public:
  // Runs `function` on an idle worker of `kind`, or on a new one, and answers the run. Whatever
  // can throw comes before a worker is given the function, which then has not started.
  std::unique_ptr<WorkerRun> Start(const TaskKind& kind, GstTaskPoolFunction function, void* data) {
    auto runUp = std::make_unique<WorkerRun>();
    std::lock_guard lock(_mutex);
    std::vector<std::unique_ptr<Worker>>& workers = _workersByKind[kind.name];
    for (const auto& worker : workers) {
      if (worker->TryStart(function, data, *runUp)) return runUp;
    }
    workers.push_back(std::make_unique<Worker>(kind.isBatchWork));
    workers.back()->TryStart(function, data, *runUp);
    return runUp;
  }

 private:
  std::mutex _mutex;
  std::map<std::string, std::vector<std::unique_ptr<Worker>>> _workersByKind;  // under _mutex
};

// A kind for each pad that runs a task: the element's name and the pad's, with the element's
// factory name in place of a name that GStreamer made and numbered.
TaskKind MakeTaskKind(GstElement* owner, GstObject* source, const std::set<std::string>& pushedSourceNames) {
  const std::string_view ownerName = GST_OBJECT_NAME(owner) ? GST_OBJECT_NAME(owner) : "";
  TaskKind kind{std::string(ownerName), pushedSourceNames.count(std::string(ownerName)) > 0};
  if (GstElementFactory* factory = gst_element_get_factory(owner)) {
    std::string_view factoryName = GST_OBJECT_NAME(factory);
    if (ownerName.size() > factoryName.size() && ownerName.starts_with(factoryName) &&
        ownerName.find_first_not_of("0123456789", factoryName.size()) == std::string_view::npos) {
      kind.name = factoryName;
    }
  }
  if (source && GST_IS_PAD(source)) kind.name.append(":").append(GST_OBJECT_NAME(source));
  return kind;
}

}  // namespace
}  // namespace Tamsel::StreamerNs

struct TamselTaskPool {
  GstTaskPool parent;
  Tamsel::StreamerNs::Workers* workers;
};

struct TamselTaskPoolClass {
  GstTaskPoolClass parentClass;
};

G_DEFINE_TYPE(TamselTaskPool, tamsel_task_pool, GST_TYPE_TASK_POOL)

namespace Tamsel::StreamerNs {
namespace {

// The threads are made as tasks come: nothing to prepare, and they end with the pool.
void StaticPrepare(GstTaskPool* /*pool*/, GError** /*error*/) {}
void StaticCleanup(GstTaskPool* /*pool*/) {}

gpointer StaticPush(GstTaskPool* pool, GstTaskPoolFunction function, gpointer data, GError** error) {
  // A task carries its kind from its creation (StaticHandleSyncMessage).
  const auto* kind = G_IS_OBJECT(data) ? static_cast<const TaskKind*>(g_object_get_qdata(G_OBJECT(data), TaskKindQuark()))
                                       : nullptr;
  try {
    return reinterpret_cast<TamselTaskPool*>(pool)->workers->Start(kind ? *kind : TaskKind{}, function, data).release();
  } catch (const std::exception& exception) {
    // No thread could be made: the task does not start, and its element posts the error.
    g_set_error(error, GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "no streaming thread: %s", exception.what());
    return nullptr;
  }
}

// A join frees the handle; one that is not joined is disposed of instead.
void StaticJoin(GstTaskPool* /*pool*/, gpointer id) {
  const std::unique_ptr<WorkerRun> runUp(static_cast<WorkerRun*>(id));
  runUp->Join();
}

void StaticDisposeHandle(GstTaskPool* /*pool*/, gpointer id) { delete static_cast<WorkerRun*>(id); }

void StaticFinalize(GObject* object) {
  delete reinterpret_cast<TamselTaskPool*>(object)->workers;
  G_OBJECT_CLASS(tamsel_task_pool_parent_class)->finalize(object);
}

// What the bus handler of one adopted pipeline knows; fixed once the pipeline is adopted.
struct Adoption {
  GstTaskPool* pool;  // one reference
  std::set<std::string> pushedSourceNames;

  ~Adoption() { gst_object_unref(pool); }
};

// On the thread that creates the task (a state change): the task runs on the pool from its start.
GstBusSyncReply StaticHandleSyncMessage(GstBus* /*bus*/, GstMessage* message, gpointer adoptionVp) {
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STREAM_STATUS) return GST_BUS_PASS;
  GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
  GstElement* owner = nullptr;
  gst_message_parse_stream_status(message, &type, &owner);
  const GValue* value = gst_message_get_stream_status_object(message);
  if (type != GST_STREAM_STATUS_TYPE_CREATE || !owner || !value || !G_VALUE_HOLDS(value, GST_TYPE_TASK)) {
    return GST_BUS_PASS;
  }
  GstTask* task = GST_TASK(g_value_get_object(value));
  const auto& adoption = *static_cast<const Adoption*>(adoptionVp);
  try {
    g_object_set_qdata_full(G_OBJECT(task), TaskKindQuark(),
                            new TaskKind(MakeTaskKind(owner, GST_MESSAGE_SRC(message), adoption.pushedSourceNames)),
                            [](gpointer kind) { delete static_cast<TaskKind*>(kind); });
  } catch (const std::bad_alloc&) {
    return GST_BUS_PASS;  // nothing may unwind into GStreamer: the task keeps GStreamer's own pool
  }
  gst_task_set_pool(task, adoption.pool);
  return GST_BUS_PASS;
}

}  // namespace
}  // namespace Tamsel::StreamerNs

static void tamsel_task_pool_class_init(TamselTaskPoolClass* klass) {
  GstTaskPoolClass* poolClass = GST_TASK_POOL_CLASS(klass);
  poolClass->prepare = &Tamsel::StreamerNs::StaticPrepare;
  poolClass->cleanup = &Tamsel::StreamerNs::StaticCleanup;
  poolClass->push = &Tamsel::StreamerNs::StaticPush;
  poolClass->join = &Tamsel::StreamerNs::StaticJoin;
  poolClass->dispose_handle = &Tamsel::StreamerNs::StaticDisposeHandle;
  G_OBJECT_CLASS(klass)->finalize = &Tamsel::StreamerNs::StaticFinalize;
}

static void tamsel_task_pool_init(TamselTaskPool* pool) { pool->workers = new Tamsel::StreamerNs::Workers(); }

namespace Tamsel::StreamerNs {

TaskPool::TaskPool() : _gstTaskPool(GST_TASK_POOL(g_object_new(tamsel_task_pool_get_type(), nullptr))) {
  gst_object_ref_sink(_gstTaskPool);
}

TaskPool::~TaskPool() { gst_object_unref(_gstTaskPool); }

void TaskPool::Adopt(GstPipeline* pipeline, const std::vector<GstElement*>& pushedSources) {
  auto* adoption = new Adoption{GST_TASK_POOL(gst_object_ref(_gstTaskPool)), {}};
  for (GstElement* source : pushedSources) adoption->pushedSourceNames.insert(GST_OBJECT_NAME(source));
  GstBus* bus = gst_pipeline_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, &StaticHandleSyncMessage, adoption,
                           [](gpointer adoptionVp) { delete static_cast<Adoption*>(adoptionVp); });
  gst_object_unref(bus);
}

}  // namespace Tamsel::StreamerNs
