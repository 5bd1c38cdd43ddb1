#include "06-Common/SleepWatcher.h"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>

#include "01-Base1/BusConnection-Linux.h"
#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MainQueue.h"

namespace Tamsel {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManagerInterface = "org.freedesktop.login1.Manager";
// What logind lists as the inhibitor's owner and reason.
constexpr const char* kInhibitorWho = "Tamsel Sendro";
constexpr const char* kInhibitorWhy = "Streaming stops before the computer sleeps";
constexpr int kCallTimeoutMs = 10000;

}  // namespace

// Talks to logind over a private connection to the system bus. Lives on the main queue: made
// there, its GLib callbacks are dispatched there, and it is released there. Asynchronous calls
// hold a weak pointer to it, because a cancelled call completes after it is gone.
class TamselSleepWatcher : public std::enable_shared_from_this<TamselSleepWatcher> {
 public:
  explicit TamselSleepWatcher(std::string systemBusAddressQe);
  ~TamselSleepWatcher();
  TamselSleepWatcher(const TamselSleepWatcher&) = delete;
  TamselSleepWatcher& operator=(const TamselSleepWatcher&) = delete;

  // Any thread. Once it has returned with null, no report runs or follows.
  void SetDelegateQ(SleepWatcherDelegate* delegateQ);
  void MainQueue_Start();

 private:
  using WeakSelf = std::weak_ptr<TamselSleepWatcher>;

  static void StaticHandlePrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                          const gchar*, GVariant* parameters, gpointer userData) noexcept;
  static void StaticHandleConnectionClosed(GDBusConnection*, gboolean, GError*, gpointer userData) noexcept;
  static void StaticHandleInhibitReply(GObject* source, GAsyncResult* result, gpointer userData) noexcept;

  void MainQueue_HandleConnected(GDBusConnection* connectionQ, const GError* error);
  void MainQueue_HandleWillSleep();
  void MainQueue_HandleDidWake();
  void MainQueue_TakeInhibitor();
  void MainQueue_HandleInhibitorFd(int fd);
  void MainQueue_ReleaseInhibitor();
  void MainQueue_ReleaseConnection();

  const std::string _systemBusAddressQe;

  // Held while a report runs, so that clearing the delegate waits for it.
  std::mutex _delegateMutex;
  SleepWatcherDelegate* _delegateQ = nullptr;

  // Main queue only.
  // What the hub wrote at the last will-sleep; cleared once a wake has reported it.
  bool _wasUserStreaming = false;
  // Between PrepareForSleep(true) and PrepareForSleep(false).
  bool _isPreparingForSleep = false;
  GCancellable* const _cancellable = g_cancellable_new();
  GDBusConnection* _connectionQ = nullptr;
  guint _signalSubscription = 0;
  gulong _closedHandler = 0;
  bool _isInhibitRequestPending = false;
  // The delay inhibitor: logind waits for it to be closed before the computer sleeps.
  int _inhibitorFd = -1;
};

TamselSleepWatcher::TamselSleepWatcher(std::string systemBusAddressQe)
    : _systemBusAddressQe(std::move(systemBusAddressQe)) {}

TamselSleepWatcher::~TamselSleepWatcher() {
  g_cancellable_cancel(_cancellable);
  MainQueue_ReleaseConnection();
  g_object_unref(_cancellable);
}

void TamselSleepWatcher::SetDelegateQ(SleepWatcherDelegate* delegateQ) {
  std::lock_guard lock(_delegateMutex);
  _delegateQ = delegateQ;
}

void TamselSleepWatcher::MainQueue_Start() {
  ConnectToMessageBusAsync(G_BUS_TYPE_SYSTEM, _systemBusAddressQe, _cancellable,
                           [weakSelf = weak_from_this()](GDBusConnection* connectionQ, const GError* error) {
                             auto self = weakSelf.lock();
                             if (self) self->MainQueue_HandleConnected(connectionQ, error);
                             return self != nullptr;
                           });
}

void TamselSleepWatcher::MainQueue_HandleConnected(GDBusConnection* connectionQ, const GError* error) {
  if (!connectionQ) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      DebugLog("Tamsel::TamselSleepWatcher::MainQueue_HandleConnected: no system bus, sleep is not watched: {}",
               error ? error->message : "unknown error");
    }
    return;
  }
  _connectionQ = G_DBUS_CONNECTION(g_object_ref(connectionQ));
  _closedHandler = g_signal_connect(_connectionQ, "closed",
                                    G_CALLBACK(&TamselSleepWatcher::StaticHandleConnectionClosed), this);
  // Naming logind as the sender makes the bus, and GDBus itself, drop the signal from anybody who
  // does not own logind's name. Unsubscribed on the main queue before the watcher goes, so `this`
  // is never used after it.
  _signalSubscription = g_dbus_connection_signal_subscribe(
      _connectionQ, kLogindName, kLogindManagerInterface, "PrepareForSleep", kLogindPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &TamselSleepWatcher::StaticHandlePrepareForSleep, this, nullptr);
  MainQueue_TakeInhibitor();
}

void TamselSleepWatcher::StaticHandlePrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                     const gchar*, GVariant* parameters,
                                                     gpointer userData) noexcept {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean isGoingToSleep = FALSE;
  g_variant_get(parameters, "(b)", &isGoingToSleep);
  auto* self = static_cast<TamselSleepWatcher*>(userData);
  if (isGoingToSleep) {
    self->MainQueue_HandleWillSleep();
  } else {
    self->MainQueue_HandleDidWake();
  }
}

void TamselSleepWatcher::MainQueue_HandleWillSleep() {
  _isPreparingForSleep = true;
  {
    std::lock_guard lock(_delegateMutex);
    if (_delegateQ) _delegateQ->SleepWatcher_HandleWillSleep(&_wasUserStreaming);
  }
  // Streaming has stopped: logind may go on.
  MainQueue_ReleaseInhibitor();
}

void TamselSleepWatcher::MainQueue_HandleDidWake() {
  _isPreparingForSleep = false;
  // Reported once: a second wake without a sleep in between must not repeat the hub's alert.
  const bool wasUserStreaming = std::exchange(_wasUserStreaming, false);
  {
    std::lock_guard lock(_delegateMutex);
    if (_delegateQ) _delegateQ->SleepWatcher_HandleDidWakeUp(wasUserStreaming);
  }
  MainQueue_TakeInhibitor();
}

void TamselSleepWatcher::MainQueue_TakeInhibitor() {
  if (!_connectionQ || _inhibitorFd >= 0 || _isInhibitRequestPending) return;
  _isInhibitRequestPending = true;
  g_dbus_connection_call_with_unix_fd_list(
      _connectionQ, kLogindName, kLogindPath, kLogindManagerInterface, "Inhibit",
      g_variant_new("(ssss)", "sleep", kInhibitorWho, kInhibitorWhy, "delay"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, _cancellable,
      &TamselSleepWatcher::StaticHandleInhibitReply, new WeakSelf(weak_from_this()));
}

void TamselSleepWatcher::StaticHandleInhibitReply(GObject* source, GAsyncResult* result,
                                                  gpointer userData) noexcept {
  std::unique_ptr<WeakSelf> weakSelf(static_cast<WeakSelf*>(userData));
  GUnixFDList* fdList = nullptr;
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fdList, result, &error);
  int fd = -1;
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // A duplicate that is ours to close; the list closes its own when it goes.
    if (fdList) fd = g_unix_fd_list_get(fdList, index, &error);
    g_variant_unref(reply);
  }
  if (auto self = weakSelf->lock()) {
    self->_isInhibitRequestPending = false;
    if (fd >= 0) {
      self->MainQueue_HandleInhibitorFd(std::exchange(fd, -1));
    } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      DebugLog("Tamsel::TamselSleepWatcher::StaticHandleInhibitReply: logind refused the sleep inhibitor, "
               "the computer may sleep before streaming stops: {}",
               error ? error->message : "no descriptor");
    }
  }
  if (fd >= 0) ::close(fd);
  if (fdList) g_object_unref(fdList);
  if (error) g_error_free(error);
}

void TamselSleepWatcher::MainQueue_HandleInhibitorFd(int fd) {
  _inhibitorFd = fd;
  // The computer began to go to sleep while the request was under way: it must not wait for us.
  if (_isPreparingForSleep) MainQueue_ReleaseInhibitor();
}

void TamselSleepWatcher::MainQueue_ReleaseInhibitor() {
  if (_inhibitorFd < 0) return;
  ::close(_inhibitorFd);
  _inhibitorFd = -1;
}

void TamselSleepWatcher::StaticHandleConnectionClosed(GDBusConnection*, gboolean, GError*,
                                                      gpointer userData) noexcept {
  DebugLog("Tamsel::TamselSleepWatcher::StaticHandleConnectionClosed: the system bus connection ended, "
           "sleep is no longer watched");
  static_cast<TamselSleepWatcher*>(userData)->MainQueue_ReleaseConnection();
}

void TamselSleepWatcher::MainQueue_ReleaseConnection() {
  MainQueue_ReleaseInhibitor();
  ReleaseBusConnection(&_connectionQ, &_signalSubscription, &_closedHandler);
}

class SleepWatcherImp : public virtual SleepWatcher {
 public:
  SleepWatcherImp(SleepWatcherDelegate* delegate, std::string systemBusAddressQe);
  ~SleepWatcherImp() override;

 private:
  std::shared_ptr<TamselSleepWatcher> _observer;
};

SleepWatcherImp::SleepWatcherImp(SleepWatcherDelegate* delegate, std::string systemBusAddressQe)
    : _observer(std::make_shared<TamselSleepWatcher>(std::move(systemBusAddressQe))) {
  Check(delegate != nullptr);
  _observer->SetDelegateQ(delegate);
  PostToMainQueue([observer = _observer] { observer->MainQueue_Start(); });
}

SleepWatcherImp::~SleepWatcherImp() {
  _observer->SetDelegateQ(nullptr);
  // The bus objects belong to the main queue; they go there, after anything already queued.
  PostToMainQueue([observer = std::move(_observer)]() mutable { observer.reset(); });
}

std::unique_ptr<SleepWatcher> CreateSleepWatcherUp(SleepWatcherDelegate* delegate) {
  return std::make_unique<SleepWatcherImp>(delegate, std::string());
}

std::unique_ptr<SleepWatcher> CreateSleepWatcherUp(SleepWatcherDelegate* delegate,
                                                   const std::string& systemBusAddress) {
  return std::make_unique<SleepWatcherImp>(delegate, systemBusAddress);
}

}  // namespace Tamsel
