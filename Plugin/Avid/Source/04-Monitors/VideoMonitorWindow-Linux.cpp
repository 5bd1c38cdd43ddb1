#include "04-Monitors/VideoMonitorWindow.h"

#include <mutex>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/MainQueue.h"
#include "04-Monitors/NativeMonitorWindow-Linux.h"
#include "04-Monitors/VideoMonitorWindowApply-Linux.h"
#include "04-Monitors/VideoMonitorWindowGeometry.h"
#include "04-Monitors/VideoMonitorWindowHelper-Linux.h"

namespace Tamsel {
namespace {

class VideoMonitorWindowImp : public virtual VideoMonitorWindow,
                              public virtual VideoMonitorWindowHelperDelegate {
 public:
  VideoMonitorWindowImp(VideoMonitorWindowDelegate* delegate, const char* x11DisplayNameQ);
  ~VideoMonitorWindowImp() override;

  // VideoMonitorWindow
  VideoMonitorWindowHandle GetHandle() override;
  std::optional<VideoMonitorTarget> MakeTargetQ() override { return _helperSp->GetTargetQ(); }
  void SetTargetQ(std::optional<VideoMonitorTarget> targetQ, const std::string& frameText) override;

  // VideoMonitorWindowHelperDelegate
  void WindowHelper_HandleTargetQChanged(const std::optional<VideoMonitorTarget>& targetQ) override;
  void WindowHelper_HandleNewTargetQApplicationCompleted(
      const std::optional<VideoMonitorTarget>& targetQ) override;
  void WindowHelper_HandleWindowMoved(const ScreenRect& frame) override;

 private:
  void MutexLocked_PostApplication(std::optional<VideoMonitorTarget> targetQ);
  VideoMonitorWindowDelegate* GetDelegateQ();

  std::shared_ptr<NativeMonitorWindow> _nativeWindowQ;
  std::shared_ptr<VideoMonitorWindowHelper> _helperSp;

  // Lock order: the manager's mutex, this mutex, the helper's mutex. The delegate is called
  // without it.
  std::recursive_mutex _mutex;
  VideoMonitorWindowDelegate* _delegate;  // cleared by the destructor
  // Engaged while an application runs: the target it applies (the empty target hides).
  std::optional<std::optional<VideoMonitorTarget>> _applyingQ;
  // Engaged when a request came while an application ran: the latest one.
  std::optional<std::optional<VideoMonitorTarget>> _pendingQ;
  std::string _frameText;
};

VideoMonitorWindowImp::VideoMonitorWindowImp(VideoMonitorWindowDelegate* delegate,
                                             const char* x11DisplayNameQ)
    : _nativeWindowQ(NativeMonitorWindow::CreateSpQ(x11DisplayNameQ)),
      _helperSp(std::make_shared<VideoMonitorWindowHelper>(_nativeWindowQ)),
      _delegate(delegate) {
  Check(delegate);
  _helperSp->SetDelegateQ(this);
  _helperSp->StartObserving();
}

VideoMonitorWindowImp::~VideoMonitorWindowImp() {
  _helperSp->StopObserving();
  // Waits for a report in flight on the main queue (never for the queue itself, which may be busy
  // or gone); no report follows. Applications still queued reach only the helper and the native
  // window, which they keep alive.
  _helperSp->SetDelegateQ(nullptr);
  std::lock_guard lock(_mutex);
  _delegate = nullptr;
}

VideoMonitorWindowHandle VideoMonitorWindowImp::GetHandle() {
  return VideoMonitorWindowHandle{_nativeWindowQ ? _nativeWindowQ->GetContentViewId() : 0u};
}

void VideoMonitorWindowImp::SetTargetQ(std::optional<VideoMonitorTarget> targetQ,
                                       const std::string& frameText) {
  std::lock_guard lock(_mutex);
  _frameText = frameText;
  if (_applyingQ) {
    _pendingQ = std::move(targetQ);
    return;
  }
  MutexLocked_PostApplication(std::move(targetQ));
}

void VideoMonitorWindowImp::MutexLocked_PostApplication(std::optional<VideoMonitorTarget> targetQ) {
  _applyingQ = targetQ;
  PostToMainQueue([helper = _helperSp, targetQ = std::move(targetQ), frameText = _frameText] {
    ApplyNativeWindowTargetQ(helper, targetQ, frameText);
  });
}

void VideoMonitorWindowImp::WindowHelper_HandleNewTargetQApplicationCompleted(
    const std::optional<VideoMonitorTarget>& targetQ) {
  VideoMonitorWindowDelegate* delegate = nullptr;
  {
    std::lock_guard lock(_mutex);
    if (_pendingQ) {
      std::optional<VideoMonitorTarget> pendingTargetQ = std::move(*_pendingQ);
      _pendingQ.reset();
      MutexLocked_PostApplication(std::move(pendingTargetQ));
      return;
    }
    _applyingQ.reset();
    delegate = _delegate;
  }
  // The manager learns the target that was applied, not the steps on the way.
  if (delegate) delegate->VideoMonitorWindow_HandleNewTargetQApplicationCompleted(targetQ);
}

void VideoMonitorWindowImp::WindowHelper_HandleTargetQChanged(const std::optional<VideoMonitorTarget>& targetQ) {
  VideoMonitorWindowDelegate* delegate = nullptr;
  {
    std::lock_guard lock(_mutex);
    // What changes while an application runs is the application's doing.
    if (_applyingQ) return;
    delegate = _delegate;
  }
  if (delegate) delegate->VideoMonitorWindow_HandleTargetQChanged(targetQ);
}

void VideoMonitorWindowImp::WindowHelper_HandleWindowMoved(const ScreenRect& frame) {
  VideoMonitorWindowDelegate* delegate = GetDelegateQ();
  if (delegate) delegate->VideoMonitorWindow_UpdateConfigVideoMonitorWindowFrameQe(MakeWindowFrameText(frame));
}

VideoMonitorWindowDelegate* VideoMonitorWindowImp::GetDelegateQ() {
  std::lock_guard lock(_mutex);
  return _delegate;
}

}  // namespace

std::unique_ptr<VideoMonitorWindow> CreateVideoMonitorWindowUp(VideoMonitorWindowDelegate* delegate,
                                                               const char* x11DisplayNameQ) {
  return std::make_unique<VideoMonitorWindowImp>(delegate, x11DisplayNameQ);
}

}  // namespace Tamsel
