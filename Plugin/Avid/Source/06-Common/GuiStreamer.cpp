/*
 * Holds the public entry points of the GUI streamer and leads the window system's callbacks back
 * into it. Calls and window callbacks work on one shared context: they take its delegate mutex
 * shared, leave if the delegate has been cleared, and only then take the inner mutex or enter a
 * core routine. The destructor takes the delegate mutex exclusively, which is how it shuts callers
 * out before it stops the native system. The helper receives the native callbacks and holds the
 * context weakly, so a late callback finds nothing to act on.
 */
#include "06-Common/GuiStreamer.h"

#include <shared_mutex>

#include "01-Base1/Check.h"
#include "02-Frame/VideoFrameBuffer.h"
#include "06-Common/GuiStreamerImp.h"

namespace Tamsel::GuiStreamer {

bool IsErrorKindLikelyDueToPrivacyPermissions(ErrorKind errorKind) {
  return errorKind == ErrorKind::FirstContentRequestFailed || errorKind == ErrorKind::StartCaptureFailed;
}

// The user's choice wins; the effective mode and the clock count in Automatic only. There, with an
// effective mode other than Gui, a stopped clock still needs capture and a running one does not.
bool IsCaptureNeededForStreaming(UserStreamingMode userMode, EffectiveStreamingMode effectiveMode,
                                 bool isClockRunning) {
  switch (userMode) {
    case UserStreamingMode::Gui:
      return true;
    case UserStreamingMode::Automatic:
      return effectiveMode == EffectiveStreamingMode::Gui || !isClockRunning;
    case UserStreamingMode::Sendro:
      return false;
  }
  // Reached only by a value outside the enumerators above; without it the function would run off
  // its end.
  return false;
}

std::string MakeErrorMessageQeFromNativeErrorQ(const NativeErrorQ& errorQ) {
  return errorQ ? errorQ->description : std::string();
}

// An unreachable display overrides the caller's kind: StartCaptureFailed becomes
// DisplayUnreachable, which IsErrorKindLikelyDueToPrivacyPermissions does not blame on
// permissions. Without an error, `kind` comes back unchanged.
ErrorKind ErrorKindOf(const NativeErrorQ& errorQ, ErrorKind kind) {
  return errorQ && errorQ->isDisplayUnreachable ? ErrorKind::DisplayUnreachable : kind;
}

std::unique_ptr<Instance> CreateInstanceUp(InstanceDelegate* delegate) {
  return CreateInstanceUpWithNativeSystem(delegate, CreateX11NativeCaptureSystemSp());
}

std::unique_ptr<Instance> CreateInstanceUpWithNativeSystem(InstanceDelegate* delegate,
                                                           NativeCaptureSystemSp nativeSystem) {
  return std::make_unique<InstanceImp>(delegate, std::move(nativeSystem));
}

InstanceImp::InstanceImp(InstanceDelegate* delegate, NativeCaptureSystemSp nativeSystem)
    : _contextSp(std::make_shared<Context>(std::move(nativeSystem))) {
  Check(delegate);
  Check(_contextSp->nativeSystem);
  Context& context = *_contextSp;
  context.delegateQ = delegate;
  context.instanceInternalQ = this;
  // The context owns the helper, so the helper's way back is a weak pointer; a strong one would
  // keep both alive for good. It must be made as a shared object because it later hands out
  // weak_from_this.
  context.nativeHelper = std::make_shared<TamselGuiStreamerHelper>(_contextSp);
  context.fpsInfo = MakeDefaultFpsInfo();
}

InstanceImp::~InstanceImp() {
  Context& context = *_contextSp;
  {
    // Waits until no callback is inside the component; those that come later find no delegate.
    std::unique_lock delegateLock(context.delegateMutex);
    // Both pointers are cleared under one exclusive lock, so whoever sees a delegate under the
    // shared lock may also use instanceInternalQ. The lock is released before Shutdown, since a
    // native thread could still be waiting for it.
    context.delegateQ = nullptr;
    context.instanceInternalQ = nullptr;
  }
  {
    std::lock_guard innerLock(context.innerMutex);
    context.nativeHelper->Tamsel_clearWatchedNativeWindows();
  }
  // A capture that still runs ends here, together with every thread of the window system, so that
  // nothing of ours runs once the plug-in is gone.
  context.nativeSystem->Shutdown();
  ClearVideoFrameBufferCache();
}

void InstanceImp::RequestShareableContent() {
  Context& context = *_contextSp;
  std::shared_lock delegateLock(context.delegateMutex);
  if (!context.delegateQ) return;
  std::lock_guard innerLock(context.innerMutex);
  if (context.requestingNativeShareableContent) return;
  // The window found before is merely hidden or minimised: the user shows it again, no new search
  // is needed. A window that was destroyed is searched for anew.
  const NativeWindowSp& projectWindowQ = context.resolvedContentFilter.projectWindow_nativeWindowQ;
  bool isKnownWindowHidden = context.resolvedContentFilter.kind == kContentFilterKindProjectWindow &&
                             projectWindowQ && !projectWindowQ->IsVisible() && !projectWindowQ->IsGone();
  if (isKnownWindowHidden) return;
  // The test for a request under way and this call share one hold of the inner mutex, so two
  // callers cannot both start a request.
  ContextInnerMutexLocked_RequestNativeShareableContent(_contextSp);
}

void InstanceImp::StartStreamingIfNeeded() {
  std::shared_lock delegateLock(_contextSp->delegateMutex);
  if (!_contextSp->delegateQ) return;
  ContextDelegateMutexSharedLocked_StartStreamingIfNeededCore(_contextSp);
}

void InstanceImp::StopStreamingIfNeeded() {
  std::shared_lock delegateLock(_contextSp->delegateMutex);
  if (!_contextSp->delegateQ) return;
  ContextDelegateMutexSharedLocked_StopStreamingIfNeededCore(_contextSp, false);
}

void InstanceImp::RestartStreaming() {
  std::shared_lock delegateLock(_contextSp->delegateMutex);
  if (!_contextSp->delegateQ) return;
  // Differs from StopStreamingIfNeeded only in the flag given to the core; nothing is started from
  // here.
  ContextDelegateMutexSharedLocked_StopStreamingIfNeededCore(_contextSp, true);
}

void InstanceImp::UpdateFps(const FpsInfo& fpsInfo) {
  Context& context = *_contextSp;
  std::shared_lock delegateLock(context.delegateMutex);
  if (!context.delegateQ) return;
  std::lock_guard innerLock(context.innerMutex);
  // Compares the fractions as written, not their values: 1/30 and 2/60 count as a change.
  if (fpsInfo.frameDurationNumerator == context.fpsInfo.frameDurationNumerator &&
      fpsInfo.frameDurationDenominator == context.fpsInfo.frameDurationDenominator) {
    return;
  }
  context.fpsInfo = fpsInfo;
  ContextInnerMutexLocked_UpdateNativeStreamConfigIfNeeded(_contextSp);
}

// The delegate runs with the delegate mutex held shared, so it must not destroy the instance from
// this call: the destructor would wait for its own thread's lock.
void InstanceImp::ContextDelegateMutexSharedLocked_ReportErrorQ(Context& context, const PendingErrorQ& errorQ) {
  if (errorQ && context.delegateQ) context.delegateQ->GuiStreamer_HandleError(errorQ->kind, errorQ->message);
}

// The initialisers run before Check, hence the null test. The native system is kept separately
// because the destructor needs it when the weak context can no longer be locked.
TamselGuiStreamerHelper::TamselGuiStreamerHelper(const ContextSp& contextSp)
    : _contextWp(contextSp), _nativeSystem(contextSp ? contextSp->nativeSystem : nullptr) {
  Check(contextSp);
}

TamselGuiStreamerHelper::~TamselGuiStreamerHelper() {
  // The context, which guards the list, is going: nobody else can reach it any more.
  Tamsel_clearWatchedNativeWindows();
}

void TamselGuiStreamerHelper::Tamsel_watchNativeWindowChanges(const NativeWindowSp& nativeWindow) {
  Check(nativeWindow);
  _watchedNativeWindows.push_back(nativeWindow);
  Tamsel_startListeningToNativeWindowChanges(nativeWindow);
}

// Harmless when repeated: the second call, from the helper's destructor, finds an empty list.
void TamselGuiStreamerHelper::Tamsel_clearWatchedNativeWindows() {
  for (const NativeWindowSp& nativeWindow : _watchedNativeWindows) {
    Tamsel_stopListeningToNativeWindowChanges(nativeWindow);
  }
  _watchedNativeWindows.clear();
}

void TamselGuiStreamerHelper::Tamsel_startListeningToNativeWindowChanges(const NativeWindowSp& nativeWindow) {
  _nativeSystem->StartListeningToWindowChanges(nativeWindow, weak_from_this());
}

void TamselGuiStreamerHelper::Tamsel_stopListeningToNativeWindowChanges(const NativeWindowSp& nativeWindow) {
  _nativeSystem->StopListeningToWindowChanges(nativeWindow);
}

void TamselGuiStreamerHelper::NativeStream_DidOutputSampleBuffer(NativeStream&, NativeSampleBuffer& sampleBuffer,
                                                                 NativeStreamOutputType type) {
  if (ContextSp contextSp = _contextWp.lock()) InstanceImp::Handle_SampleBuffer(contextSp, sampleBuffer, type);
}

void TamselGuiStreamerHelper::NativeStream_DidStopWithError(NativeStream& stream, const NativeError& error) {
  if (ContextSp contextSp = _contextWp.lock()) InstanceImp::Handle_StreamDidStopWithError(contextSp, stream, error);
}

// The context pointer is declared before the lock and so released after it; the mutex inside the
// context cannot vanish while still locked.
void TamselGuiStreamerHelper::NativeWindow_HandleResized(const NativeWindowSp&) {
  ContextSp contextSp = _contextWp.lock();
  if (!contextSp) return;
  std::shared_lock delegateLock(contextSp->delegateMutex);
  if (!contextSp->delegateQ) return;
  contextSp->instanceInternalQ->ContextDelegateMutexSharedLocked_HandleNativeWindowResized();
}

void TamselGuiStreamerHelper::NativeWindow_HandleChangedScreen(const NativeWindowSp&, const NativeScreenSp& screenQ) {
  ContextSp contextSp = _contextWp.lock();
  if (!contextSp) return;
  std::shared_lock delegateLock(contextSp->delegateMutex);
  if (!contextSp->delegateQ) return;
  contextSp->instanceInternalQ->ContextDelegateMutexSharedLocked_HandleNativeWindowChangedScreen(screenQ);
}

}  // namespace Tamsel::GuiStreamer
