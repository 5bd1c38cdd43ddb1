// The monitor window's observer (inside the monitor window; see VideoMonitorWindow.h): it reads the
// native window's events on the main queue, keeps the target that the window shows as last
// observed, and tells its delegate what the user did: the window shown or hidden, moved to another
// display, in or out of full screen, closed, moved or resized.
//
// Shared by the window and by every step of an application that the main queue still holds, so a
// step that runs after the window is gone finds the helper alive and its delegate cleared.
//
// Lock order: the delegate mutex (held while the delegate is called, on the main queue), then the
// delegate's own locks, then the helper's mutex (the tracked target).
#pragma once

#include <glib.h>

#include <memory>
#include <mutex>
#include <optional>

#include "04-Monitors/NativeMonitorWindow-Linux.h"
#include "04-Monitors/VideoMonitorTarget.h"

namespace Tamsel {

// Implemented by the window. Called on the main queue with the helper's delegate mutex held.
class VideoMonitorWindowHelperDelegate {
 public:
  virtual ~VideoMonitorWindowHelperDelegate() = default;
  // The shown target changed.
  virtual void WindowHelper_HandleTargetQChanged(const std::optional<VideoMonitorTarget>& targetQ) = 0;
  // An application reached `targetQ`.
  virtual void WindowHelper_HandleNewTargetQApplicationCompleted(
      const std::optional<VideoMonitorTarget>& targetQ) = 0;
  // The windowed (not full-screen) window moved or was resized to `frame`.
  virtual void WindowHelper_HandleWindowMoved(const ScreenRect& frame) = 0;
};

class VideoMonitorWindowHelper : public std::enable_shared_from_this<VideoMonitorWindowHelper> {
 public:
  // `windowQ` null: there is no window, nothing is observed and nothing ever shows.
  explicit VideoMonitorWindowHelper(std::shared_ptr<NativeMonitorWindow> windowQ);
  ~VideoMonitorWindowHelper();
  VideoMonitorWindowHelper(const VideoMonitorWindowHelper&) = delete;
  VideoMonitorWindowHelper& operator=(const VideoMonitorWindowHelper&) = delete;

  // Sets or clears the delegate. Clearing waits for a delegate call in flight; none follows.
  // Not from inside a delegate call.
  void SetDelegateQ(VideoMonitorWindowHelperDelegate* delegateQ);
  // The shown target as last observed. Any thread.
  std::optional<VideoMonitorTarget> GetTargetQ();

  // Watches the window's events on the main queue (nothing without a main queue); stops watching.
  // Any thread.
  void StartObserving();
  void StopObserving();

  // Main queue only, from here on.
  const std::shared_ptr<NativeMonitorWindow>& GetNativeWindowQ() const { return _windowQ; }
  // Whether the window has never been shown; the first show clears it.
  bool TakeFirstAppearance();
  // The window's style changed (full screen without a window manager): observe it again.
  void HandleWindowStyleChanged() { ReObserveTarget(); }
  // Handles every event the window has got so far, then tells the delegate that an application
  // reached `targetQ`.
  void ReportNewTargetQApplicationCompleted(const std::optional<VideoMonitorTarget>& targetQ);
  // Handles the window's events; returns false when its connection broke.
  bool HandlePendingEvents();

 private:
  static gboolean StaticPrepare(GSource* source, gint* timeoutMs) noexcept;
  static gboolean StaticCheck(GSource* source) noexcept;
  static gboolean StaticDispatch(GSource* source, GSourceFunc callback, gpointer userData) noexcept;
  static void StaticFinalize(GSource* source) noexcept;

  std::optional<VideoMonitorTarget> MakeShownTargetQ();
  void ReObserveTarget();
  void ReportMoveIfWindowed();
  template <typename Function>
  void CallDelegate(Function function);

  static GSourceFuncs sSourceFuncs;

  std::shared_ptr<NativeMonitorWindow> _windowQ;

  std::mutex _delegateMutex;
  VideoMonitorWindowHelperDelegate* _delegateQ = nullptr;  // guarded by _delegateMutex

  std::mutex _mutex;
  std::optional<VideoMonitorTarget> _targetQ;  // guarded by _mutex

  // Main queue only.
  bool _firstAppearance = true;
  std::optional<ScreenRect> _lastMovedFrameQ;

  GSource* _sourceQ = nullptr;
  gpointer _sourceFdTag = nullptr;
};

}  // namespace Tamsel
