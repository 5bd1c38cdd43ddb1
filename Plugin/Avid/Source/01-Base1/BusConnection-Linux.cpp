/*
 * Opens private D-Bus connections asynchronously and takes them down again. The caller's callback
 * travels through GIO as heap-allocated user data to the completion handler, which calls it once
 * and then drops its own reference. A callback that keeps the connection must therefore take a
 * reference, and its owner later hands that to ReleaseBusConnection.
 */
#include "01-Base1/BusConnection-Linux.h"

#include <memory>
#include <utility>

namespace Tamsel {

namespace {

void StaticHandleConnected(GObject*, GAsyncResult* result, gpointer userData) noexcept {
  std::unique_ptr<BusConnectedCallback> onConnected(static_cast<BusConnectedCallback*>(userData));
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
  const bool isKept = (*onConnected)(connection, error);
  if (connection) {
    if (!isKept) g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
    g_object_unref(connection);
  }
  if (error) g_error_free(error);
}

}  // namespace

void ConnectToMessageBusAsync(GBusType busType, const std::string& addressQe, GCancellable* cancellable,
                              BusConnectedCallback onConnected) {
  GError* error = nullptr;
  gchar* address = addressQe.empty() ? g_dbus_address_get_for_bus_sync(busType, cancellable, &error)
                                     : g_strdup(addressQe.c_str());
  if (!address) {
    onConnected(nullptr, error);
    g_error_free(error);
    return;
  }
  // The heap copy of the callback belongs to StaticHandleConnected, which GIO also calls after a
  // failure or a cancellation, so it is freed there.
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &StaticHandleConnected, new BusConnectedCallback(std::move(onConnected)));
  g_free(address);
}

void ReleaseBusConnection(GDBusConnection** connectionQ, guint* signalSubscription, gulong* closedHandler) {
  if (*connectionQ) {
    if (*signalSubscription) g_dbus_connection_signal_unsubscribe(*connectionQ, *signalSubscription);
    // Disconnected before the close, so that closing here does not call the owner's own "closed"
    // handler.
    if (*closedHandler) g_signal_handler_disconnect(*connectionQ, *closedHandler);
    g_dbus_connection_close(*connectionQ, nullptr, nullptr, nullptr);
    g_object_unref(*connectionQ);
  }
  *connectionQ = nullptr;
  *signalSubscription = 0;
  *closedHandler = 0;
}

}  // namespace Tamsel
