// Reaching a target with the monitor window (inside the monitor window; see VideoMonitorWindow.h):
// a chain of steps on the main queue, each starting the next from its end; one of them may wait a
// second for the window manager. The chain ends by telling the helper which target it reached.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "04-Monitors/VideoMonitorTarget.h"
#include "04-Monitors/VideoMonitorWindowHelper-Linux.h"

namespace Tamsel {

// Starts reaching `targetQ` from what `helper` last observed; `frameText` is the saved window
// frame ("{{x,y},{w,h}}", may be empty). Main queue only.
void ApplyNativeWindowTargetQ(const std::shared_ptr<VideoMonitorWindowHelper>& helper,
                              std::optional<VideoMonitorTarget> targetQ, const std::string& frameText);

}  // namespace Tamsel
