#include "06-Common/SleepWatcher.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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
// Attempts to connect again after the system bus went away: a second later, then twice as long
// each time, up to a minute.
constexpr double kFirstReconnectDelaySeconds = 1;
constexpr double kMaxReconnectDelaySeconds = 60;

}  // namespace

// Talks to logind over a private connection to the system bus. Lives on the main queue: made
// there, its GLib callbacks are dispatched there, and it is released there. Asynchronous calls
// and the name watch hold a weak pointer to it, because a cancelled call completes after it is
// gone.
//
// It follows logind's bus name: an inhibitor belongs to the logind process that handed it out, so
// one is taken from every new owner of the name. A connection that closes is made again, sooner
// at first and then less and less often while the bus stays away.
class TamselSleepWatcher : public std::enable_shared_from_this<TamselSleepWatcher> {
 public:
  explicit TamselSleepWatcher(std::string systemBusAddressQe);
  ~TamselSleepWatcher();
  TamselSleepWatcher(const TamselSleepWatcher&) = delete;
  TamselSleepWatcher& operator=(const TamselSleepWatcher&) = delete;

  // Any thread. Once it has returned with null, no report runs or follows.
  void SetDelegateQ(SleepWatcherDelegate* delegateQ);
  void MainQueue_Connect();

 private:
  using WeakSelf = std::weak_ptr<TamselSleepWatcher>;
  struct InhibitRequest {
    WeakSelf weakSelf;
    // The logind the request went to.
    std::string logindOwner;
  };
  struct LogindWatch {
    WeakSelf weakSelf;
    // The connection it watches on: reports of a watch on an earlier one are stale.
    uint64_t connectionNumber;
  };

  static void StaticHandlePrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                          const gchar*, GVariant* parameters, gpointer userData) noexcept;
  static void StaticHandleConnectionClosed(GDBusConnection*, gboolean, GError*, gpointer userData) noexcept;
  static void StaticHandleLogindAppeared(GDBusConnection*, const gchar*, const gchar* owner,
                                         gpointer userData) noexcept;
  static void StaticHandleLogindVanished(GDBusConnection*, const gchar*, gpointer userData) noexcept;
  static void StaticHandleInhibitReply(GObject* source, GAsyncResult* result, gpointer userData) noexcept;

  void MainQueue_HandleConnected(GDBusConnection* connectionQ, const GError* error);
  void MainQueue_ConnectLater();
  void MainQueue_HandleLogindOwner(const LogindWatch& watch, std::string ownerQe);
  void MainQueue_HandleWillSleep();
  void MainQueue_HandleDidWake();
  void MainQueue_TakeInhibitor();
  void MainQueue_HandleInhibitReply(const std::string& logindOwner, int* fd, const GError* error);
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
  guint _logindWatch = 0;
  // One more for every connection made.
  uint64_t _connectionNumber = 0;
  // The unique bus name of the logind that runs now; empty while none does.
  std::string _logindOwnerQe;
  // The logind an inhibit request is under way to; empty when none is.
  std::string _inhibitRequestOwnerQe;
  // The delay inhibitor: logind waits for it to be closed before the computer sleeps.
  int _inhibitorFd = -1;
  // How long to wait before the next attempt to connect; grows while attempts fail.
  double _reconnectDelaySeconds = kFirstReconnectDelaySeconds;
  // The connection has failed or closed and not come back yet (the first failure is logged).
  bool _isDisconnected = false;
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

void TamselSleepWatcher::MainQueue_Connect() {
  ConnectToMessageBusAsync(G_BUS_TYPE_SYSTEM, _systemBusAddressQe, _cancellable,
                           [weakSelf = weak_from_this()](GDBusConnection* connectionQ, const GError* error) {
                             auto self = weakSelf.lock();
                             if (self) self->MainQueue_HandleConnected(connectionQ, error);
                             return self != nullptr;
                           });
}

void TamselSleepWatcher::MainQueue_HandleConnected(GDBusConnection* connectionQ, const GError* error) {
  if (!connectionQ) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    if (!std::exchange(_isDisconnected, true)) {
      DebugLog("Tamsel::TamselSleepWatcher::MainQueue_HandleConnected: no system bus, sleep is not watched until "
               "it comes: {}",
               error ? error->message : "unknown error");
    }
    MainQueue_ConnectLater();
    return;
  }
  if (std::exchange(_isDisconnected, false)) {
    DebugLog("Tamsel::TamselSleepWatcher::MainQueue_HandleConnected: connected to the system bus again");
  }
  _reconnectDelaySeconds = kFirstReconnectDelaySeconds;
  ++_connectionNumber;
  _connectionQ = G_DBUS_CONNECTION(g_object_ref(connectionQ));
  _closedHandler = g_signal_connect(_connectionQ, "closed",
                                    G_CALLBACK(&TamselSleepWatcher::StaticHandleConnectionClosed), this);
  // Naming logind as the sender makes the bus, and GDBus itself, drop the signal from anybody who
  // does not own logind's name, also while nobody does. Unsubscribed on the main queue before the
  // watcher goes, so `this` is never used after it.
  _signalSubscription = g_dbus_connection_signal_subscribe(
      _connectionQ, kLogindName, kLogindManagerInterface, "PrepareForSleep", kLogindPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &TamselSleepWatcher::StaticHandlePrepareForSleep, this, nullptr);
  // Tells who owns logind's name now, and whenever that changes; the inhibitor is taken from there.
  _logindWatch = g_bus_watch_name_on_connection(
      _connectionQ, kLogindName, G_BUS_NAME_WATCHER_FLAGS_NONE, &TamselSleepWatcher::StaticHandleLogindAppeared,
      &TamselSleepWatcher::StaticHandleLogindVanished, new LogindWatch{weak_from_this(), _connectionNumber},
      [](gpointer userData) { delete static_cast<LogindWatch*>(userData); });
}

void TamselSleepWatcher::MainQueue_ConnectLater() {
  const double delaySeconds = _reconnectDelaySeconds;
  _reconnectDelaySeconds = std::min(_reconnectDelaySeconds * 2, kMaxReconnectDelaySeconds);
  PostToMainQueueAfterDelay(delaySeconds, [weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->MainQueue_Connect();
  });
}

void TamselSleepWatcher::StaticHandleLogindAppeared(GDBusConnection*, const gchar*, const gchar* owner,
                                                    gpointer userData) noexcept {
  const auto& watch = *static_cast<LogindWatch*>(userData);
  if (auto self = watch.weakSelf.lock()) self->MainQueue_HandleLogindOwner(watch, owner);
}

void TamselSleepWatcher::StaticHandleLogindVanished(GDBusConnection*, const gchar*, gpointer userData) noexcept {
  const auto& watch = *static_cast<LogindWatch*>(userData);
  if (auto self = watch.weakSelf.lock()) self->MainQueue_HandleLogindOwner(watch, std::string());
}

void TamselSleepWatcher::MainQueue_HandleLogindOwner(const LogindWatch& watch, std::string ownerQe) {
  if (!_connectionQ || watch.connectionNumber != _connectionNumber || ownerQe == _logindOwnerQe) return;
  // The inhibitor of a logind that is gone holds nothing back.
  MainQueue_ReleaseInhibitor();
  _logindOwnerQe = std::move(ownerQe);
  if (_logindOwnerQe.empty()) return;
  // A logind that has just started is not on its way to sleep, whatever its predecessor was.
  _isPreparingForSleep = false;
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
  if (!_connectionQ || _logindOwnerQe.empty() || _inhibitorFd >= 0) return;
  if (_inhibitRequestOwnerQe == _logindOwnerQe) return;
  _inhibitRequestOwnerQe = _logindOwnerQe;
  // Sent to the owner itself, so that the inhibitor is that logind's even if the name changes hands
  // while the request is under way.
  g_dbus_connection_call_with_unix_fd_list(
      _connectionQ, _logindOwnerQe.c_str(), kLogindPath, kLogindManagerInterface, "Inhibit",
      g_variant_new("(ssss)", "sleep", kInhibitorWho, kInhibitorWhy, "delay"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, _cancellable,
      &TamselSleepWatcher::StaticHandleInhibitReply, new InhibitRequest{weak_from_this(), _logindOwnerQe});
}

void TamselSleepWatcher::StaticHandleInhibitReply(GObject* source, GAsyncResult* result,
                                                  gpointer userData) noexcept {
  std::unique_ptr<InhibitRequest> request(static_cast<InhibitRequest*>(userData));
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
  if (auto self = request->weakSelf.lock()) self->MainQueue_HandleInhibitReply(request->logindOwner, &fd, error);
  if (fd >= 0) ::close(fd);
  if (fdList) g_object_unref(fdList);
  if (error) g_error_free(error);
}

void TamselSleepWatcher::MainQueue_HandleInhibitReply(const std::string& logindOwner, int* fd, const GError* error) {
  if (logindOwner == _inhibitRequestOwnerQe) _inhibitRequestOwnerQe.clear();
  // From a logind that is gone meanwhile: the new one has been asked on its own.
  if (logindOwner != _logindOwnerQe) return;
  if (*fd >= 0) {
    _inhibitorFd = std::exchange(*fd, -1);
    // The computer began to go to sleep while the request was under way: it must not wait for us.
    if (_isPreparingForSleep) MainQueue_ReleaseInhibitor();
  } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    DebugLog("Tamsel::TamselSleepWatcher::MainQueue_HandleInhibitReply: logind refused the sleep inhibitor, "
             "the computer may sleep before streaming stops: {}",
             error ? error->message : "no descriptor");
  }
}

void TamselSleepWatcher::MainQueue_ReleaseInhibitor() {
  if (_inhibitorFd < 0) return;
  ::close(_inhibitorFd);
  _inhibitorFd = -1;
}

void TamselSleepWatcher::StaticHandleConnectionClosed(GDBusConnection*, gboolean, GError*,
                                                      gpointer userData) noexcept {
  auto* self = static_cast<TamselSleepWatcher*>(userData);
  DebugLog("Tamsel::TamselSleepWatcher::StaticHandleConnectionClosed: the system bus connection ended, sleep is "
           "not watched until it is back");
  self->_isDisconnected = true;
  self->MainQueue_ReleaseConnection();
  self->MainQueue_ConnectLater();
}

void TamselSleepWatcher::MainQueue_ReleaseConnection() {
  MainQueue_ReleaseInhibitor();
  if (_logindWatch) g_bus_unwatch_name(_logindWatch);
  _logindWatch = 0;
  _logindOwnerQe.clear();
  _inhibitRequestOwnerQe.clear();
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
  PostToMainQueue([observer = _observer] { observer->MainQueue_Connect(); });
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
