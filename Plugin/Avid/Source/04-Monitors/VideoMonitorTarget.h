// Where the video monitor shows: full screen on a display, or in a window on a display. An empty
// optional target (the `Q` in the names below) means that the monitor is hidden.
#pragma once

#include <optional>
#include <string>

#include "04-Monitors/Display-Avid-Linux.h"

namespace Tamsel {

struct VideoMonitorTarget {
  // Engaged in every target that the manager or the window makes.
  std::optional<Display> display;
  // True: the monitor covers the display; false: a window on it.
  bool fullScreen = false;
};

// Both empty, or both engaged with the same display uid (byte for byte) and the same full-screen
// flag. Display names take no part.
bool AreVideoMonitorTargetQsEqual(const std::optional<VideoMonitorTarget>& a,
                                  const std::optional<VideoMonitorTarget>& b);

// "{display UID: 63, full screen: true}"
std::string DebugDescVideoMonitorTarget(const VideoMonitorTarget& target);
// As DebugDescVideoMonitorTarget; "-" for the empty target.
std::string DebugDescVideoMonitorTargetQ(const std::optional<VideoMonitorTarget>& targetQ);

// The target as the settings store it: "-" when hidden, the display's uid when full screen,
// "window" when windowed.
std::string Make_ConfigDisplayUid_From_VideoMonitorTargetQ(
    const std::optional<VideoMonitorTarget>& targetQ);

}  // namespace Tamsel
