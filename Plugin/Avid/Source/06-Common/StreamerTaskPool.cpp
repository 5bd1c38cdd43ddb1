#include "06-Common/StreamerTaskPool.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "01-Base1/MiscFuncs2-Linux.h"

namespace Tamsel::StreamerNs {
namespace {

// The quark under which a task carries the name of its kind.
GQuark TaskKindQuark() {
  static const GQuark sQuark = g_quark_from_static_string("tamsel-task-kind");
  return sQuark;
}

// One thread, which runs the tasks of one kind, one after the other.
class Worker {
 public:
  Worker() : _thread([this] { Run(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(_mutex);
      _quitting = true;
    }
    _changed.notify_all();
    // The last reference to the pool can go on one of its own threads, when a task is freed there.
    if (_thread.get_id() == std::this_thread::get_id()) {
      _thread.detach();
    } else {
      _thread.join();
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts `function` when the worker is idle; false when it is busy.
  bool TryStart(GstTaskPoolFunction function, void* data) {
    {
      std::lock_guard lock(_mutex);
      if (_function) return false;
      _function = function;
      _data = data;
    }
    _changed.notify_all();
    return true;
  }

  // Waits until the function started last has returned.
  void Join() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return !_function; });
  }

 private:
  void Run() {
    SetThreadName("Tamsel:Streamer:Task");
    std::unique_lock lock(_mutex);
    while (true) {
      _changed.wait(lock, [this] { return _quitting || _function; });
      if (!_function) return;
      GstTaskPoolFunction function = _function;
      void* data = _data;
      lock.unlock();
      function(data);
      lock.lock();
      _function = nullptr;
      _data = nullptr;
      _changed.notify_all();
    }
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  GstTaskPoolFunction _function = nullptr;  // under _mutex: the function running, or none
  void* _data = nullptr;                    // under _mutex
  bool _quitting = false;                   // under _mutex
  std::thread _thread;                      // last: it starts running at once
};

class Workers {
 public:
  // Runs `function` on an idle worker of `kind`, or on a new one. The worker is the handle that
  // Join takes.
  Worker* Start(const std::string& kind, GstTaskPoolFunction function, void* data) {
    std::lock_guard lock(_mutex);
    std::vector<std::unique_ptr<Worker>>& workers = _workersByKind[kind];
    for (const auto& worker : workers) {
      if (worker->TryStart(function, data)) return worker.get();
    }
    workers.push_back(std::make_unique<Worker>());
    workers.back()->TryStart(function, data);
    return workers.back().get();
  }

 private:
  std::mutex _mutex;
  std::map<std::string, std::vector<std::unique_ptr<Worker>>> _workersByKind;  // under _mutex
};

// A kind for each pad that runs a task: the element's name and the pad's, with the element's
// factory name in place of a name that GStreamer made and numbered.
std::string MakeTaskKind(GstElement* owner, GstObject* source) {
  std::string_view ownerName = GST_OBJECT_NAME(owner) ? GST_OBJECT_NAME(owner) : "";
  if (GstElementFactory* factory = gst_element_get_factory(owner)) {
    std::string_view factoryName = GST_OBJECT_NAME(factory);
    if (ownerName.size() > factoryName.size() && ownerName.starts_with(factoryName) &&
        ownerName.find_first_not_of("0123456789", factoryName.size()) == std::string_view::npos) {
      ownerName = factoryName;
    }
  }
  std::string kind(ownerName);
  if (source && GST_IS_PAD(source)) kind.append(":").append(GST_OBJECT_NAME(source));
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

gpointer StaticPush(GstTaskPool* pool, GstTaskPoolFunction function, gpointer data, GError** /*error*/) {
  // A task carries its kind from its creation (StaticHandleSyncMessage).
  const auto* kind =
      G_IS_OBJECT(data) ? static_cast<const char*>(g_object_get_qdata(G_OBJECT(data), TaskKindQuark())) : nullptr;
  return reinterpret_cast<TamselTaskPool*>(pool)->workers->Start(kind ? kind : "", function, data);
}

void StaticJoin(GstTaskPool* /*pool*/, gpointer id) { static_cast<Worker*>(id)->Join(); }

// The workers stay with the pool; a handle needs no disposing.
void StaticDisposeHandle(GstTaskPool* /*pool*/, gpointer /*id*/) {}

void StaticFinalize(GObject* object) {
  delete reinterpret_cast<TamselTaskPool*>(object)->workers;
  G_OBJECT_CLASS(tamsel_task_pool_parent_class)->finalize(object);
}

// On the thread that creates the task (a state change): the task runs on the pool from its start.
GstBusSyncReply StaticHandleSyncMessage(GstBus* /*bus*/, GstMessage* message, gpointer poolVp) {
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STREAM_STATUS) return GST_BUS_PASS;
  GstStreamStatusType type = GST_STREAM_STATUS_TYPE_CREATE;
  GstElement* owner = nullptr;
  gst_message_parse_stream_status(message, &type, &owner);
  const GValue* value = gst_message_get_stream_status_object(message);
  if (type != GST_STREAM_STATUS_TYPE_CREATE || !owner || !value || !G_VALUE_HOLDS(value, GST_TYPE_TASK)) {
    return GST_BUS_PASS;
  }
  GstTask* task = GST_TASK(g_value_get_object(value));
  const std::string kind = MakeTaskKind(owner, GST_MESSAGE_SRC(message));
  g_object_set_qdata_full(G_OBJECT(task), TaskKindQuark(), g_strdup(kind.c_str()), g_free);
  gst_task_set_pool(task, static_cast<GstTaskPool*>(poolVp));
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

void TaskPool::Adopt(GstPipeline* pipeline) {
  GstBus* bus = gst_pipeline_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, &StaticHandleSyncMessage, gst_object_ref(_gstTaskPool), gst_object_unref);
  gst_object_unref(bus);
}

}  // namespace Tamsel::StreamerNs
