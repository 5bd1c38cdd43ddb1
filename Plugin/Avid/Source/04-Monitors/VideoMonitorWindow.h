// The video monitor's window: one top-level X11 window of its own, which the video monitor manager
// steers with targets (hidden, a window on a display, full screen on a display), and whose content
// view the video monitor pipeline draws into.
//
//   auto window = CreateVideoMonitorWindowUp(manager);
//   window->SetTargetQ(VideoMonitorTarget{display, /*fullScreen=*/true}, savedFrameText);
//   ...  // later, on the main queue: manager->VideoMonitorWindow_HandleNewTargetQApplicationCompleted(target)
//
// Reaching a target takes several steps on the main queue ("Tamsel:Main"), one of which may wait a
// second for the window manager. Requests that arrive meanwhile are coalesced: at most one
// application runs and at most one request waits, always the latest. The window reports to its
// delegate, on the main queue and holding none of its locks:
//   - the target each application reached;
//   - every change the user makes when no application runs (closing the window hides it; leaving
//     full screen by hand, dragging it to another display);
//   - the frame of the windowed monitor whenever it moves or is resized, as the frame text
//     "{{x,y},{w,h}}" in root-window pixels (top-left origin), the window manager's frame included.
//
// Full screen goes through the window manager's full-screen state when a manager that supports it
// runs; otherwise the window drops its decorations and covers the monitor itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "04-Monitors/VideoMonitorTarget.h"

namespace Tamsel {

// The view that the pictures are drawn into: the X11 id of the window's content view, a child of
// the top-level window that always fills it. Valid while the monitor window exists; 0 when there is
// no window (no X display).
struct VideoMonitorWindowHandle {
  uint32_t contentViewId = 0;
};

// Implemented by the video monitor manager. Called on the main queue only, with none of the
// window's locks held; never once the window's destructor has returned.
class VideoMonitorWindowDelegate {
 public:
  virtual ~VideoMonitorWindowDelegate() = default;
  // What the window shows after the user changed it.
  virtual void VideoMonitorWindow_HandleTargetQChanged(
      const std::optional<VideoMonitorTarget>& targetQ) = 0;
  // The target that a request led to (the latest request, when several came meanwhile).
  virtual void VideoMonitorWindow_HandleNewTargetQApplicationCompleted(
      const std::optional<VideoMonitorTarget>& targetQ) = 0;
  virtual void VideoMonitorWindow_UpdateConfigVideoMonitorWindowFrameQe(std::string frameText) = 0;
};

class VideoMonitorWindow {
 public:
  VideoMonitorWindow() = default;
  virtual ~VideoMonitorWindow() = default;
  VideoMonitorWindow(const VideoMonitorWindow&) = delete;
  VideoMonitorWindow& operator=(const VideoMonitorWindow&) = delete;

  // Any thread, no lock.
  virtual VideoMonitorWindowHandle GetHandle() = 0;
  // What the window shows now, as last observed on the main queue. Any thread.
  virtual std::optional<VideoMonitorTarget> MakeTargetQ() = 0;
  // A request to reach `targetQ`; `frameText` is the saved window frame (may be empty), used by this
  // and every later application. Returns at once. Any thread.
  virtual void SetTargetQ(std::optional<VideoMonitorTarget> targetQ, const std::string& frameText) = 0;
};

// Makes the hidden window on the X display `x11DisplayNameQ` (":1"), or on the desktop's display
// when it is null. Without a display the window has no handle and shows nothing. `delegate` must
// outlive the window. The main queue must exist for targets to be applied.
std::unique_ptr<VideoMonitorWindow> CreateVideoMonitorWindowUp(VideoMonitorWindowDelegate* delegate,
                                                               const char* x11DisplayNameQ = nullptr);

}  // namespace Tamsel
