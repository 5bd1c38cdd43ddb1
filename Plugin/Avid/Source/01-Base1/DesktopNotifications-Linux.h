// Desktop notifications over D-Bus (org.freedesktop.Notifications on the session bus): how the
// plug-in's alerts reach the user. Used only on the main queue, by the alert helpers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tamsel {

struct DesktopNotification {
  // Shown as critical when true (it stays until the user closes it), as normal otherwise.
  bool isCritical = false;
  std::string summary;
  std::string body;
  // Buttons: action key and label, in the order they are shown.
  std::vector<std::pair<std::string, std::string>> actions;
  // Called once on the main queue when the notification is gone: with the key of the action the
  // user chose, or with an empty key when it was closed without one, could not be shown (no bus,
  // no notification service) or its bus connection ended. Not called when the main queue shuts
  // down first. May be empty.
  std::function<void(std::string_view actionKeyQe)> onClosed;
};

// Shows `notification` and returns at once; never waits for the bus. Must run on the main queue.
// The connection to the session bus is made on first use and released when the queue shuts down;
// a notification that cannot be shown is only logged by its caller.
void MainQueue_ShowDesktopNotification(DesktopNotification notification);

}  // namespace Tamsel
