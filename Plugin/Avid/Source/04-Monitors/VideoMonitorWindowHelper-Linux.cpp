#include "04-Monitors/VideoMonitorWindowHelper-Linux.h"

#include <new>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/MainQueue.h"

namespace Tamsel {
namespace {

// The event source on the main queue: ready when the connection has data or when xcb already
// holds events it read while waiting for a reply (which leaves nothing on the descriptor).
//
// Prepare and check run while GLib does not hold the context's lock, so the window may go on another
// thread in the middle of them, and with it the callback data's share of the helper: they take a
// share of their own, or find the helper gone.
struct WindowEventSource {
  GSource source;
  std::weak_ptr<VideoMonitorWindowHelper> helperWp;  // made and destroyed by hand: GLib allocates
};

std::shared_ptr<VideoMonitorWindowHelper> LockHelperSpQ(GSource* source) {
  return reinterpret_cast<WindowEventSource*>(source)->helperWp.lock();
}

}  // namespace

GSourceFuncs VideoMonitorWindowHelper::sSourceFuncs = {
    &VideoMonitorWindowHelper::StaticPrepare, &VideoMonitorWindowHelper::StaticCheck,
    &VideoMonitorWindowHelper::StaticDispatch, &VideoMonitorWindowHelper::StaticFinalize, nullptr, nullptr};

VideoMonitorWindowHelper::VideoMonitorWindowHelper(std::shared_ptr<NativeMonitorWindow> windowQ)
    : _windowQ(std::move(windowQ)) {}

VideoMonitorWindowHelper::~VideoMonitorWindowHelper() {
  if (_sourceQ) g_source_unref(_sourceQ);
}

void VideoMonitorWindowHelper::SetDelegateQ(VideoMonitorWindowHelperDelegate* delegateQ) {
  std::lock_guard lock(_delegateMutex);
  _delegateQ = delegateQ;
}

std::optional<VideoMonitorTarget> VideoMonitorWindowHelper::GetTargetQ() {
  std::lock_guard lock(_mutex);
  return _targetQ;
}

void VideoMonitorWindowHelper::StartObserving() {
  if (!_windowQ || _sourceQ) return;
  GMainContext* mainContextQ = GetMainQueueContextQ();
  if (!mainContextQ) {
    DebugLog("Tamsel::VideoMonitorWindowHelper::StartObserving: No main queue: the monitor window is not observed");
    return;
  }
  _sourceQ = g_source_new(&sSourceFuncs, sizeof(WindowEventSource));
  new (&reinterpret_cast<WindowEventSource*>(_sourceQ)->helperWp)
      std::weak_ptr<VideoMonitorWindowHelper>(weak_from_this());
  g_source_set_name(_sourceQ, "Tamsel video monitor window");
  _sourceFdTag = g_source_add_unix_fd(_sourceQ, _windowQ->GetConnectionFd(),
                                      static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  // The source shares the helper for as long as GLib keeps its callback, which outlasts a dispatch
  // that runs while the source is destroyed.
  g_source_set_callback(
      _sourceQ, nullptr, new std::shared_ptr<VideoMonitorWindowHelper>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<VideoMonitorWindowHelper>*>(data); });
  g_source_attach(_sourceQ, mainContextQ);
}

void VideoMonitorWindowHelper::StopObserving() {
  if (_sourceQ) g_source_destroy(_sourceQ);
}

gboolean VideoMonitorWindowHelper::StaticPrepare(GSource* source, gint* timeoutMs) noexcept {
  *timeoutMs = -1;
  std::shared_ptr<VideoMonitorWindowHelper> helper = LockHelperSpQ(source);
  return helper && helper->_windowQ->HasQueuedEvents();
}

gboolean VideoMonitorWindowHelper::StaticCheck(GSource* source) noexcept {
  std::shared_ptr<VideoMonitorWindowHelper> helper = LockHelperSpQ(source);
  if (!helper) return FALSE;
  if (g_source_query_unix_fd(source, helper->_sourceFdTag) != 0) return TRUE;
  return helper->_windowQ->HasQueuedEvents();
}

void VideoMonitorWindowHelper::StaticFinalize(GSource* source) noexcept {
  reinterpret_cast<WindowEventSource*>(source)->helperWp.~weak_ptr();
}

gboolean VideoMonitorWindowHelper::StaticDispatch(GSource* /*source*/, GSourceFunc /*callback*/,
                                                  gpointer userData) noexcept {
  auto& helper = *static_cast<std::shared_ptr<VideoMonitorWindowHelper>*>(userData);
  try {
    if (helper->HandlePendingEvents()) return G_SOURCE_CONTINUE;
    DebugLog("Tamsel::VideoMonitorWindowHelper::StaticDispatch: The X connection broke: the monitor "
             "window is not observed from now on");
  } catch (...) {
    // Nothing may unwind into GLib; a failed check has already logged itself.
  }
  return G_SOURCE_REMOVE;
}

bool VideoMonitorWindowHelper::TakeFirstAppearance() {
  return std::exchange(_firstAppearance, false);
}

void VideoMonitorWindowHelper::ReportNewTargetQApplicationCompleted(
    const std::optional<VideoMonitorTarget>& targetQ) {
  // What the application did is observed first, so that the tracked target is current when the
  // window learns that it is done (changes seen meanwhile are the application's own).
  if (_windowQ) {
    _windowQ->Sync();
    HandlePendingEvents();
  }
  CallDelegate([&](VideoMonitorWindowHelperDelegate* delegate) {
    delegate->WindowHelper_HandleNewTargetQApplicationCompleted(targetQ);
  });
}

bool VideoMonitorWindowHelper::HandlePendingEvents() {
  if (!_windowQ) return false;
  NativeMonitorWindowEvents events;
  // Observing asks the server again, which may read further events off the connection.
  do {
    events = _windowQ->ReadPendingEvents();
    if (events.connectionBroken) return false;
    // The close button only ever hides the window.
    if (events.closeRequested) _windowQ->OrderOut();
    if (events.IsAnyChange()) ReObserveTarget();
    if (events.frameMayHaveChanged) ReportMoveIfWindowed();
  } while (_windowQ->HasQueuedEvents());
  return true;
}

std::optional<VideoMonitorTarget> VideoMonitorWindowHelper::MakeShownTargetQ() {
  if (!_windowQ->IsVisible()) return std::nullopt;
  std::shared_ptr<NativeScreen> screenQ = _windowQ->GetScreenSpQ();
  if (!screenQ) return std::nullopt;
  return VideoMonitorTarget{Display(screenQ.get()), _windowQ->IsFullScreen()};
}

void VideoMonitorWindowHelper::ReObserveTarget() {
  std::optional<VideoMonitorTarget> shownTargetQ = MakeShownTargetQ();
  {
    std::lock_guard lock(_mutex);
    if (AreVideoMonitorTargetQsEqual(shownTargetQ, _targetQ)) return;
    _targetQ = shownTargetQ;
  }
  CallDelegate([&](VideoMonitorWindowHelperDelegate* delegate) {
    delegate->WindowHelper_HandleTargetQChanged(shownTargetQ);
  });
}

void VideoMonitorWindowHelper::ReportMoveIfWindowed() {
  // Full-screen frames are never saved, nor those of a hidden window (which a window manager
  // reports without its decorations).
  if (!_windowQ->IsVisible() || _windowQ->IsFullScreen()) return;
  std::optional<ScreenRect> frameQ = _windowQ->GetFrameQ();
  if (!frameQ || frameQ == _lastMovedFrameQ) return;
  _lastMovedFrameQ = frameQ;
  CallDelegate([&](VideoMonitorWindowHelperDelegate* delegate) {
    delegate->WindowHelper_HandleWindowMoved(*frameQ);
  });
}

template <typename Function>
void VideoMonitorWindowHelper::CallDelegate(Function function) {
  Check(IsOnMainQueue());
  std::lock_guard lock(_delegateMutex);
  if (_delegateQ) function(_delegateQ);
}

}  // namespace Tamsel
