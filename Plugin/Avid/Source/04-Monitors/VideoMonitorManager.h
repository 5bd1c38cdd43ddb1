// The video monitor manager decides where the monitor shows (hidden, in a window, or full screen on
// a display) and tells its window; what the window then shows comes back as settings values.
//
// The decision takes four inputs: whether the editor has enabled the plug-in's video, the display
// list, the display that shows the editor's project window, and the configured monitor display
// (`Config::videoMonitorDisplayUid`: "-" off, "window", or a display uid). The monitor stays off
// the editor's own screen: a configured display that also holds the project window gets a window,
// never a full-screen monitor. Nothing shows before the project window has been located.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "04-Monitors/Display-Avid-Linux.h"
#include "04-Monitors/VideoMonitorTarget.h"
#include "04-Monitors/VideoMonitorWindow.h"

namespace Tamsel {

// Implemented by the module hub. Called on the main queue, holding none of the manager's locks.
class VideoMonitorManagerDelegate {
 public:
  virtual ~VideoMonitorManagerDelegate() = default;
  // The settings form of what the window shows ("-", "window" or a display uid), after every
  // change the user made and every target it reached, changed or not; except a hide that the
  // manager asked for itself, which is no choice of the user's.
  virtual void VideoMonitorManager_HandleConfigDisplayUidPotentiallyChanged(std::string uid) = 0;
  // The windowed monitor's frame text, after every move or resize.
  virtual void VideoMonitorManager_UpdateConfigVideoMonitorWindowFrameQe(std::string frameText) = 0;
  // The window came into view (it was hidden before).
  virtual void VideoMonitorManager_HandleVideoMonitorWindowAppeared() = 0;
};

class VideoMonitorManager {
 public:
  VideoMonitorManager() = default;
  virtual ~VideoMonitorManager() = default;
  VideoMonitorManager(const VideoMonitorManager&) = delete;
  VideoMonitorManager& operator=(const VideoMonitorManager&) = delete;

  // The window's handle; no lock (the window lives as long as the manager).
  virtual VideoMonitorWindowHandle GetWindowHandle() = 0;
  // Each of these may be called from any thread; those that change an input update the target.
  virtual void HandlePluginEnabledFlagPotentiallyChanged(bool pluginEnabled) = 0;
  virtual void SetDisplays(std::vector<Display> displays) = 0;
  virtual void HandleHostWindowDisplayUidPotentiallyChanged(const std::string& uid) = 0;
  virtual void SetConfigDisplayUid(const std::string& uid) = 0;
  // Stored for the next application; changes no target.
  virtual void SetConfigWindowFrameQe(const std::string& frameText) = 0;
};

using VideoMonitorWindowFactory =
    std::function<std::unique_ptr<VideoMonitorWindow>(VideoMonitorWindowDelegate* delegate)>;

// Makes the manager and its (hidden) window, with CreateVideoMonitorWindowUp unless
// `createWindow` is given. `delegate` must outlive the manager.
std::unique_ptr<VideoMonitorManager> CreateVideoMonitorManagerUp(
    VideoMonitorManagerDelegate* delegate, VideoMonitorWindowFactory createWindow = {});

// The target rule, on its own. `hostUid` and `configUid` are already repaired against `displays`;
// `sameDisplay` says that the configured display is the one of the project window (or that
// nothing tells them apart).
std::optional<VideoMonitorTarget> MakeVideoMonitorTargetQ(
    bool pluginEnabled, const std::vector<Display>& displays, const std::string& hostUid,
    const std::string& configUid, const std::optional<VideoMonitorTarget>& shownTargetQ,
    bool sameDisplay);

}  // namespace Tamsel
