/*
 * Shows desktop notifications through the session bus's notification service and reports how each
 * one ended through its onClosed: with the key of the chosen action, or with an empty key when it
 * was closed, could not be shown or lost its connection. One client is made on first use and kept
 * until the main queue shuts down. The first notification starts the connection, and later ones
 * wait with it until the service's capabilities have been asked for. Each then travels through a
 * pending Notify call into the map of shown notifications, where signals find it by id and take it
 * out. Nothing is locked, because all state belongs to the main queue.
 */
#include "01-Base1/DesktopNotifications-Linux.h"

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>

#include "01-Base1/BusConnection-Linux.h"
#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MainQueue.h"

namespace Tamsel {
namespace {

// The bus name and the interface name have the same text but different roles: one says who is
// called, the other which methods and signals are meant.
constexpr const char* kServiceName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterfaceName = "org.freedesktop.Notifications";
constexpr const char* kApplicationName = "Tamsel Sendro";
// A call that the service does not answer in this time counts as not shown.
constexpr int kCallTimeoutMs = 10000;
// Values of the "urgency" hint.
constexpr guchar kUrgencyNormal = 1;
constexpr guchar kUrgencyCritical = 2;

// Talks to the notification service over a private connection to the session bus. Lives on the
// main queue only; every GLib callback gets a weak pointer to it, because completions of cancelled
// calls may still be dispatched after it is gone.
class NotificationClient : public std::enable_shared_from_this<NotificationClient> {
 public:
  NotificationClient() : _cancellable(g_cancellable_new()) {}
  ~NotificationClient();
  // The client owns GLib references and handler ids, which a copy would release a second time.
  NotificationClient(const NotificationClient&) = delete;
  NotificationClient& operator=(const NotificationClient&) = delete;

  void Show(DesktopNotification notification);

 private:
  using WeakSelf = std::weak_ptr<NotificationClient>;
  // Connecting lasts beyond the opening of the bus connection, until the GetCapabilities call has
  // ended. Notifications therefore wait until it is known whether their body needs escaping.
  enum class State { Disconnected, Connecting, Connected };

  // Carries a notification while its Notify call is under way, when it is in neither _waiting nor
  // _shown. The reply callback takes ownership and frees it.
  struct PendingNotify {
    WeakSelf self;
    DesktopNotification notification;
  };

  static std::shared_ptr<NotificationClient> StaticLock(gpointer weakSelf);
  // The unused second parameter makes the signature fit GLib's closure notification; its default
  // lets the other callers pass the pointer alone.
  static void StaticDeleteWeakSelf(gpointer weakSelf, GClosure* = nullptr) noexcept;
  static void StaticHandleCapabilities(GObject* source, GAsyncResult* result,
                                       gpointer userData) noexcept;
  static void StaticHandleNotifyReply(GObject* source, GAsyncResult* result,
                                      gpointer userData) noexcept;
  static void StaticHandleSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* signalName, GVariant* parameters,
                                 gpointer userData) noexcept;
  static void StaticHandleConnectionClosed(GDBusConnection*, gboolean, GError*,
                                           gpointer userData) noexcept;

  void Connect();
  void HandleConnected(GDBusConnection* connectionQ, const GError* error);
  void HandleCapabilities(GVariant* replyQ);
  void SendNotify(DesktopNotification notification);
  void HandleNotifyReply(DesktopNotification notification, GVariant* replyQ, const GError* error);
  void HandleActionInvoked(guint32 id, const char* actionKey);
  void HandleNotificationClosed(guint32 id);
  void HandleConnectionClosed();
  void ReleaseConnection();

  // Shared by the connection attempt, GetCapabilities and Notify, so that the destructor can
  // cancel them all together. CloseNotification runs without it.
  GCancellable* _cancellable;
  State _state = State::Disconnected;
  // A reference of our own, null before the first connection.
  GDBusConnection* _connectionQ = nullptr;
  guint _signalSubscription = 0;
  gulong _closedHandler = 0;
  // Stays false when the service does not answer, and bodies then go out unescaped.
  bool _supportsBodyMarkup = false;
  // Notifications made while the connection is being set up.
  std::vector<DesktopNotification> _waiting;
  // Notifications on screen, by the service's id.
  std::map<guint32, DesktopNotification> _shown;
};

// The one client of the current main queue; touched on the main queue only.
std::shared_ptr<NotificationClient> sClient;

// Calls `onClosed` in a turn of its own, so that it may show the next alert right away.
void PostOnClosed(DesktopNotification& notification, std::string actionKeyQe) {
  // Moves only the handler and the key into the posted call, so the caller may destroy the
  // notification at once, as the callers here do.
  if (!notification.onClosed) return;
  PostToMainQueue([onClosed = std::move(notification.onClosed), key = std::move(actionKeyQe)] {
    onClosed(key);
  });
}

NotificationClient::~NotificationClient() {
  // Cancelled calls still complete later, with an error. Their callbacks then find the weak
  // pointer expired and only free their own data.
  g_cancellable_cancel(_cancellable);
  ReleaseConnection();
  g_object_unref(_cancellable);
  // The main queue is shutting down: whoever asked for these is gone or going, so nobody is told.
}

void NotificationClient::Show(DesktopNotification notification) {
  switch (_state) {
    case State::Connected:
      SendNotify(std::move(notification));
      return;
    case State::Connecting:
      _waiting.push_back(std::move(notification));
      return;
    case State::Disconnected:
      // Queued before connecting starts, so that the notification is in the list whichever way the
      // attempt ends: it is sent on success and reported as closed on failure.
      _waiting.push_back(std::move(notification));
      Connect();
      return;
  }
}

// Gives an empty pointer once the client is gone. Otherwise the result keeps the client alive
// while the callback runs.
std::shared_ptr<NotificationClient> NotificationClient::StaticLock(gpointer weakSelf) {
  return static_cast<WeakSelf*>(weakSelf)->lock();
}

void NotificationClient::StaticDeleteWeakSelf(gpointer weakSelf, GClosure*) noexcept {
  delete static_cast<WeakSelf*>(weakSelf);
}

void NotificationClient::Connect() {
  _state = State::Connecting;
  // Captures a weak pointer, so an attempt under way does not keep the client alive. The return
  // value says whether a client was still there to take the result.
  ConnectToMessageBusAsync(G_BUS_TYPE_SESSION, {}, _cancellable,
                           [weakSelf = weak_from_this()](GDBusConnection* connectionQ, const GError* error) {
                             auto self = weakSelf.lock();
                             if (self) self->HandleConnected(connectionQ, error);
                             return self != nullptr;
                           });
}

void NotificationClient::HandleConnected(GDBusConnection* connectionQ, const GError* error) {
  if (!connectionQ) {
    DebugLog("Tamsel::NotificationClient::HandleConnected: no session bus, alerts are only logged: {}",
             error ? error->message : "unknown error");
    _state = State::Disconnected;
    // The handlers run in later turns, after the list is cleared. One that shows another
    // notification finds the state Disconnected and so starts a new attempt.
    for (DesktopNotification& notification : _waiting) PostOnClosed(notification, {});
    _waiting.clear();
    return;
  }
  // Takes a reference of its own, since the one passed in belongs to the caller. Each handler
  // below gets its own weak pointer, which GLib frees through the given destroy function when the
  // handler is removed.
  _connectionQ = G_DBUS_CONNECTION(g_object_ref(connectionQ));
  _closedHandler = g_signal_connect_data(
      _connectionQ, "closed", G_CALLBACK(&NotificationClient::StaticHandleConnectionClosed),
      new WeakSelf(weak_from_this()), &NotificationClient::StaticDeleteWeakSelf, GConnectFlags{});
  // Only the service's current owner can report actions: the bus matches the sender for us.
  _signalSubscription = g_dbus_connection_signal_subscribe(
      _connectionQ, kServiceName, kInterfaceName, nullptr, kObjectPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &NotificationClient::StaticHandleSignal,
      new WeakSelf(weak_from_this()), [](gpointer weakSelf) { StaticDeleteWeakSelf(weakSelf); });
  // The state stays Connecting until this call ends, whether with an answer, an error or a
  // time-out. The reply type makes GLib turn an answer of another shape into an error.
  g_dbus_connection_call(_connectionQ, kServiceName, kObjectPath, kInterfaceName,
                         "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, _cancellable,
                         &NotificationClient::StaticHandleCapabilities,
                         new WeakSelf(weak_from_this()));
}

void NotificationClient::StaticHandleCapabilities(GObject* source, GAsyncResult* result,
                                                  gpointer userData) noexcept {
  // The error is not asked for: any failure gives a null reply, which HandleCapabilities()
  // accepts.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (auto self = StaticLock(userData)) self->HandleCapabilities(reply);
  // A call's completion runs once and owns its user data, so the weak pointer is freed here even
  // when the client is gone.
  StaticDeleteWeakSelf(userData);
  if (reply) g_variant_unref(reply);
}

void NotificationClient::HandleCapabilities(GVariant* replyQ) {
  if (replyQ) {
    GVariantIter* capabilities = nullptr;
    g_variant_get(replyQ, "(as)", &capabilities);
    const gchar* capability = nullptr;
    // "&s" borrows each string from the reply, so nothing has to be freed, but the text must not
    // be kept beyond the loop.
    while (g_variant_iter_loop(capabilities, "&s", &capability)) {
      if (g_str_equal(capability, "body-markup")) _supportsBodyMarkup = true;
    }
    g_variant_iter_free(capabilities);
  }
  // Without an answer (no service yet) each notification finds out for itself.
  _state = State::Connected;
  std::vector<DesktopNotification> waiting;
  // Empties the member before sending, so the loop runs over a list of its own. The notifications
  // go out in the order they were made.
  waiting.swap(_waiting);
  for (DesktopNotification& notification : waiting) SendNotify(std::move(notification));
}

void NotificationClient::SendNotify(DesktopNotification notification) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The service expects one flat list in which keys and labels alternate: the actions (a, Yes) and
  // (b, No) become a, Yes, b, No. The key comes back in ActionInvoked.
  for (const auto& [key, label] : notification.actions) {
    g_variant_builder_add(&actions, "s", key.c_str());
    g_variant_builder_add(&actions, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency",
                        g_variant_new_byte(notification.isCritical ? kUrgencyCritical : kUrgencyNormal));
  // A service that reads the body as markup must show our texts as they are.
  gchar* body = _supportsBodyMarkup ? g_markup_escape_text(notification.body.c_str(), -1)
                                    : g_strdup(notification.body.c_str());
  // The 0 asks for a new notification instead of replacing one, and the -1 leaves the display time
  // to the service. GVariant copies the texts and uses up both builders, so the body can be freed
  // and the notification moved right after this.
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", kApplicationName, 0u, "",
                                       notification.summary.c_str(), body, &actions, &hints, -1);
  g_free(body);
  g_dbus_connection_call(_connectionQ, kServiceName, kObjectPath, kInterfaceName, "Notify",
                         parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, _cancellable, &NotificationClient::StaticHandleNotifyReply,
                         new PendingNotify{weak_from_this(), std::move(notification)});
}

void NotificationClient::StaticHandleNotifyReply(GObject* source, GAsyncResult* result,
                                                 gpointer userData) noexcept {
  // Owns the pending data on every path. If the client is gone, the notification is dropped
  // without calling its handler.
  std::unique_ptr<PendingNotify> pending(static_cast<PendingNotify*>(userData));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (auto self = pending->self.lock()) {
    self->HandleNotifyReply(std::move(pending->notification), reply, error);
  }
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
}

void NotificationClient::HandleNotifyReply(DesktopNotification notification, GVariant* replyQ,
                                           const GError* error) {
  // Covers a missing service, a time-out and a connection that ended during the call. The caller
  // is told as if the notification had been closed without a choice.
  if (!replyQ) {
    DebugLog("Tamsel::NotificationClient::HandleNotifyReply: no notification service, the alert is "
             "only logged: {}",
             error ? error->message : "unknown error");
    PostOnClosed(notification, {});
    return;
  }
  guint32 id = 0;
  g_variant_get(replyQ, "(u)", &id);
  // From here on, signals that carry this id find the notification.
  _shown[id] = std::move(notification);
}

void NotificationClient::StaticHandleSignal(GDBusConnection*, const gchar*, const gchar*,
                                            const gchar*, const gchar* signalName,
                                            GVariant* parameters, gpointer userData) noexcept {
  // Unlike in the call completions, the user data is not freed here: it belongs to the
  // subscription and serves every further signal.
  auto self = StaticLock(userData);
  if (!self) return;
  // The type is tested before unpacking because g_variant_get() requires a value that matches its
  // format; signals of another shape are ignored.
  if (g_str_equal(signalName, "ActionInvoked") &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* actionKey = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &actionKey);
    self->HandleActionInvoked(id, actionKey);
  } else if (g_str_equal(signalName, "NotificationClosed") &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    // The reason is unpacked but not passed on, so a notification that timed out and one that the
    // user dismissed look alike to the caller.
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    self->HandleNotificationClosed(id);
  }
}

void NotificationClient::HandleActionInvoked(guint32 id, const char* actionKey) {
  auto shown = _shown.find(id);
  // The service may also report notifications of other programs, whose ids are not in the map.
  if (shown == _shown.end()) return;
  const auto& actions = shown->second.actions;
  bool isOurs = std::any_of(actions.begin(), actions.end(),
                            [&](const auto& action) { return action.first == actionKey; });
  // Services may also report a click on the notification itself ("default"), which we never offer.
  if (!isOurs) return;
  // Taken out of the map before the handler is posted, so the NotificationClosed signal that
  // follows a choice finds nothing and onClosed is not called a second time.
  DesktopNotification notification = std::move(shown->second);
  _shown.erase(shown);
  PostOnClosed(notification, actionKey);
  // A choice closes the notification, as a button closes an alert; not every service does so.
  g_dbus_connection_call(_connectionQ, kServiceName, kObjectPath, kInterfaceName,
                         "CloseNotification", g_variant_new("(u)", id), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
}

void NotificationClient::HandleNotificationClosed(guint32 id) {
  auto shown = _shown.find(id);
  if (shown == _shown.end()) return;
  DesktopNotification notification = std::move(shown->second);
  _shown.erase(shown);
  PostOnClosed(notification, {});
}

void NotificationClient::StaticHandleConnectionClosed(GDBusConnection*, gboolean, GError*,
                                                      gpointer userData) noexcept {
  // The weak pointer belongs to the signal handler's closure and is freed with it, not here.
  if (auto self = StaticLock(userData)) self->HandleConnectionClosed();
}

void NotificationClient::HandleConnectionClosed() {
  DebugLog("Tamsel::NotificationClient::HandleConnectionClosed: the session bus connection ended");
  // Notify calls still under way are not in _shown; they fail by themselves and are reported by
  // HandleNotifyReply().
  ReleaseConnection();
  _state = State::Disconnected;
  for (auto& [id, notification] : _shown) PostOnClosed(notification, {});
  _shown.clear();
  // A new connection is made for the next notification.
}

void NotificationClient::ReleaseConnection() {
  // The destructor also comes here when no connection was ever made, with the pointer still null
  // and both ids zero.
  ReleaseBusConnection(&_connectionQ, &_signalSubscription, &_closedHandler);
}

}  // namespace

void MainQueue_ShowDesktopNotification(DesktopNotification notification) {
  // sClient and everything behind it have no lock, so a call from another thread must not get past
  // this line.
  Check(IsOnMainQueue());
  if (!sClient) {
    sClient = std::make_shared<NotificationClient>();
    // Registered once for each client made. After the shutdown sClient is null again, so a later
    // main queue gets a new client with a connection of its own.
    AddMainQueueShutdownHandler([] { sClient.reset(); });
  }
  sClient->Show(std::move(notification));
}

}  // namespace Tamsel
