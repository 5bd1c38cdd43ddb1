#include "01-Base1/MainQueue.h"

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "01-Base1/ThreadWork.h"

namespace Tamsel {

class MainQueueImp;

namespace {

// Lock order: sCurrentMutex, then a queue's _mutex, then GLib's context lock (taken inside
// g_source_set_ready_time). Holding sCurrentMutex while posting keeps the queue alive until the
// post has finished; the destructor unregisters the queue under it first.
std::mutex sCurrentMutex;
MainQueueImp* sCurrent = nullptr;

thread_local bool tIsMainQueueThread = false;

// A longer delay is taken as "practically never" rather than overflowing the clock arithmetic.
constexpr double kMaxDelaySeconds = 1.0e9;

// After the loop ends, at most this many non-blocking iterations let cancelled asynchronous work
// (bus calls, for instance) deliver its completion on the main thread.
constexpr int kMaxShutdownIterations = 100;

// Functions run in one dispatch of the queue's source at most.
constexpr int kMaxTasksPerDispatch = 64;

}  // namespace

class MainQueueImp : public virtual MainQueue {
 public:
  MainQueueImp();
  ~MainQueueImp() override;

  MainQueueImp(const MainQueueImp&) = delete;
  MainQueueImp& operator=(const MainQueueImp&) = delete;

  void Post(gint64 dueTimeUs, std::function<void()> function);
  void AddShutdownHandler(std::function<void()> handler);
  GMainContext* GetContext() const { return _context; }

 private:
  struct TaskSource {
    GSource source;
    MainQueueImp* owner;
  };

  static gboolean StaticDispatch(GSource* source, GSourceFunc, gpointer) noexcept;
  static gboolean StaticQuitLoop(gpointer userData) noexcept;
  void MainThread_Run();
  void MainThread_RunDueTasks();
  void MainThread_ShutDown();
  void MutexLocked_UpdateReadyTime();

  static GSourceFuncs sTaskSourceFuncs;

  GMainContext* _context = nullptr;
  GMainLoop* _mainLoop = nullptr;
  GSource* _taskSource = nullptr;

  std::mutex _mutex;
  // Queued functions by the monotonic time (microseconds) at which they are due; functions due at
  // the same time keep the order in which they were posted.
  std::multimap<gint64, std::function<void()>> _tasks;
  std::vector<std::function<void()>> _shutdownHandlers;
  bool _stopping = false;

  std::thread _thread;
};

// No prepare or check: the source is ready exactly when its ready time has come.
GSourceFuncs MainQueueImp::sTaskSourceFuncs = {nullptr, nullptr, &MainQueueImp::StaticDispatch,
                                                nullptr, nullptr, nullptr};

MainQueueImp::MainQueueImp() {
  {
    std::lock_guard lock(sCurrentMutex);
    Check(sCurrent == nullptr);
  }
  _context = g_main_context_new();
  _mainLoop = g_main_loop_new(_context, FALSE);
  _taskSource = g_source_new(&sTaskSourceFuncs, sizeof(TaskSource));
  reinterpret_cast<TaskSource*>(_taskSource)->owner = this;
  g_source_set_name(_taskSource, "Tamsel main queue");
  g_source_set_ready_time(_taskSource, -1);
  g_source_attach(_taskSource, _context);
  _thread = std::thread([this] { MainThread_Run(); });
  std::lock_guard lock(sCurrentMutex);
  sCurrent = this;
}

MainQueueImp::~MainQueueImp() {
  // Joining itself would never end.
  Check(!tIsMainQueueThread);
  {
    std::lock_guard currentLock(sCurrentMutex);
    if (sCurrent == this) sCurrent = nullptr;
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  // A quit before g_main_loop_run() would be forgotten; quitting from inside the loop is not.
  GSource* quitSource = g_idle_source_new();
  g_source_set_priority(quitSource, G_PRIORITY_HIGH);
  g_source_set_callback(quitSource, &MainQueueImp::StaticQuitLoop, _mainLoop, nullptr);
  g_source_attach(quitSource, _context);
  g_source_unref(quitSource);
  _thread.join();
  g_main_loop_unref(_mainLoop);
  g_main_context_unref(_context);
}

void MainQueueImp::Post(gint64 dueTimeUs, std::function<void()> function) {
  Check(function != nullptr);
  std::unique_lock lock(_mutex);
  if (_stopping) {
    lock.unlock();
    DebugLog("Tamsel::MainQueueImp::Post: the main queue is shutting down; a function is dropped");
    return;
  }
  auto task = _tasks.emplace(dueTimeUs, std::move(function));
  // Waking the loop costs a system call; only a new earliest function changes when it must wake.
  if (task == _tasks.begin()) MutexLocked_UpdateReadyTime();
}

void MainQueueImp::AddShutdownHandler(std::function<void()> handler) {
  Check(handler != nullptr);
  std::lock_guard lock(_mutex);
  _shutdownHandlers.push_back(std::move(handler));
}

void MainQueueImp::MutexLocked_UpdateReadyTime() {
  // Wakes the loop when called from another thread.
  g_source_set_ready_time(_taskSource, _tasks.empty() ? -1 : _tasks.begin()->first);
}

gboolean MainQueueImp::StaticDispatch(GSource* source, GSourceFunc, gpointer) noexcept {
  reinterpret_cast<TaskSource*>(source)->owner->MainThread_RunDueTasks();
  return G_SOURCE_CONTINUE;
}

gboolean MainQueueImp::StaticQuitLoop(gpointer userData) noexcept {
  g_main_loop_quit(static_cast<GMainLoop*>(userData));
  return G_SOURCE_REMOVE;
}

void MainQueueImp::MainThread_RunDueTasks() {
  // A bounded batch per dispatch: cheap for bursts of posts, while the context's other sources
  // still get their turn in between.
  for (int count = 0; count < kMaxTasksPerDispatch; ++count) {
    std::function<void()> function;
    {
      std::lock_guard lock(_mutex);
      auto next = _tasks.begin();
      // GLib compares the ready time with the time at the start of this iteration; comparing
      // with the clock again keeps a delayed function from ever running early.
      if (next == _tasks.end() || _stopping || next->first > g_get_monotonic_time()) break;
      function = std::move(next->second);
      _tasks.erase(next);
    }
    RunThreadWork("Tamsel::MainQueueImp::MainThread_RunDueTasks", function);
  }
  std::lock_guard lock(_mutex);
  MutexLocked_UpdateReadyTime();
}

void MainQueueImp::MainThread_Run() {
  tIsMainQueueThread = true;
  SetThreadName("Tamsel:Main");
  g_main_context_push_thread_default(_context);
  g_main_loop_run(_mainLoop);
  MainThread_ShutDown();
  g_main_context_pop_thread_default(_context);
  tIsMainQueueThread = false;
}

void MainQueueImp::MainThread_ShutDown() {
  std::multimap<gint64, std::function<void()>> droppedTasks;
  std::vector<std::function<void()>> shutdownHandlers;
  {
    std::lock_guard lock(_mutex);
    droppedTasks.swap(_tasks);
    shutdownHandlers.swap(_shutdownHandlers);
  }
  if (!droppedTasks.empty()) {
    DebugLog("Tamsel::MainQueueImp::MainThread_ShutDown: dropping {} queued functions",
             droppedTasks.size());
  }
  // Their captures are released here, on the main thread, like those of functions that ran.
  droppedTasks.clear();
  for (auto handler = shutdownHandlers.rbegin(); handler != shutdownHandlers.rend(); ++handler) {
    RunThreadWork("Tamsel::MainQueueImp::MainThread_ShutDown", *handler);
  }
  shutdownHandlers.clear();
  for (int i = 0; i < kMaxShutdownIterations && g_main_context_pending(_context); ++i) {
    g_main_context_iteration(_context, FALSE);
  }
  g_source_destroy(_taskSource);
  g_source_unref(_taskSource);
  _taskSource = nullptr;
}

std::unique_ptr<MainQueue> CreateMainQueueUp() { return std::make_unique<MainQueueImp>(); }

namespace {

gint64 MakeDueTimeUs(double delaySeconds) {
  gint64 now = g_get_monotonic_time();
  if (!(delaySeconds > 0)) return now;
  // Rounded up: a delay is never shorter than asked.
  return now + static_cast<gint64>(std::ceil(std::min(delaySeconds, kMaxDelaySeconds) * 1.0e6));
}

void PostDueAt(gint64 dueTimeUs, std::function<void()> function, const char* caller) {
  Check(function != nullptr);
  std::unique_lock currentLock(sCurrentMutex);
  if (sCurrent == nullptr) {
    currentLock.unlock();
    DebugLog("{}: there is no main queue; a function is dropped", caller);
    return;
  }
  sCurrent->Post(dueTimeUs, std::move(function));
}

}  // namespace

void PostToMainQueue(std::function<void()> function) {
  PostDueAt(g_get_monotonic_time(), std::move(function), "Tamsel::PostToMainQueue");
}

void PostToMainQueueAfterDelay(double delaySeconds, std::function<void()> function) {
  PostDueAt(MakeDueTimeUs(delaySeconds), std::move(function), "Tamsel::PostToMainQueueAfterDelay");
}

bool RunOnMainQueueAndWait(const std::function<void()>& function) {
  Check(function != nullptr);
  if (tIsMainQueueThread) {
    function();
    return true;
  }
  struct Completion {
    std::mutex mutex;
    std::condition_variable finished;
    bool isFinished = false;
    bool ran = false;
  };
  // Signals the waiter when the queued function is destroyed, whether it ran or was dropped.
  struct Signaller {
    explicit Signaller(std::shared_ptr<Completion> completionSp)
        : completion(std::move(completionSp)) {}
    Signaller(const Signaller&) = delete;
    Signaller& operator=(const Signaller&) = delete;
    ~Signaller() {
      std::lock_guard lock(completion->mutex);
      completion->isFinished = true;
      completion->finished.notify_all();
    }
    std::shared_ptr<Completion> completion;
  };
  auto completion = std::make_shared<Completion>();
  auto signaller = std::make_shared<Signaller>(completion);
  PostDueAt(
      g_get_monotonic_time(),
      [&function, signaller = std::move(signaller)] {
        function();
        std::lock_guard lock(signaller->completion->mutex);
        signaller->completion->ran = true;
      },
      "Tamsel::RunOnMainQueueAndWait");
  std::unique_lock lock(completion->mutex);
  completion->finished.wait(lock, [&] { return completion->isFinished; });
  return completion->ran;
}

bool IsOnMainQueue() { return tIsMainQueueThread; }

GMainContext* GetMainQueueContextQ() {
  std::lock_guard lock(sCurrentMutex);
  return sCurrent ? sCurrent->GetContext() : nullptr;
}

void AddMainQueueShutdownHandler(std::function<void()> handler) {
  std::unique_lock lock(sCurrentMutex);
  if (sCurrent == nullptr) {
    lock.unlock();
    DebugLog("Tamsel::AddMainQueueShutdownHandler: there is no main queue; the handler is dropped");
    return;
  }
  sCurrent->AddShutdownHandler(std::move(handler));
}

}  // namespace Tamsel
