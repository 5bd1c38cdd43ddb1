// Private connections to a D-Bus message bus, for the clients of desktop services that live on the
// main queue (desktop notifications, logind).
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace Tamsel {

// Called once, on the thread-default main context of whoever asked for the connection: with the
// connection (lent for the call: keep a reference to keep it) and no error, or with null and the
// error. Returns whether it keeps the connection; one that nobody keeps is closed.
using BusConnectedCallback = std::function<bool(GDBusConnection* connectionQ, const GError* errorQ)>;

// Connects to the bus of `busType`, or to `addressQe` in its place when that is not empty, over a
// connection of its own (never the process's shared one, which the host may use), authenticated
// and registered with the bus; its closing never ends the process. When the bus has no address,
// `onConnected` is called before this returns.
void ConnectToMessageBusAsync(GBusType busType, const std::string& addressQe, GCancellable* cancellable,
                              BusConnectedCallback onConnected);

// Ends the signal subscription and the "closed" handler (each where set), closes the connection and
// releases it; nothing when `*connectionQ` is null. All three are reset.
void ReleaseBusConnection(GDBusConnection** connectionQ, guint* signalSubscription, gulong* closedHandler);

}  // namespace Tamsel
