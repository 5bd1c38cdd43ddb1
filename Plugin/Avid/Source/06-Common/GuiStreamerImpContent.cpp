// Screen capture: the shareable content, the project window found in it, the capture filter made
// from it, and the watching of that window.
#include <unistd.h>

#include <shared_mutex>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "04-Monitors/Display-Avid-Linux.h"
#include "06-Common/GuiStreamerImp.h"
#include "Settings/Config.h"

namespace Tamsel::GuiStreamer {

namespace {

// Carries a request for shareable content from its start to its result. The request marks itself
// as outstanding in the context; its completion stores the new content, resolves the project
// window in it, refreshes the capture filter and watches that window afresh. Only then does it
// choose between reporting a missing window, updating the running stream and starting a stream
// that was asked for meanwhile. The two window notifications at the end pass a resize on to the
// stream and a change of screen on to the delegate.
std::string MakeDisplayUid(const NativeScreenSp& screenQ) {
  return screenQ ? MakeDisplayUidFromNativeScreenQVp(screenQ.get()) : Get_Config_VideoMonitorDisplayUid_None();
}

// A failed request: the earlier content, filter, window and stream stay as they were.
void HandleContentRequestFailure(Context& context, const NativeErrorQ& errorQ) {
  std::string message = MakeErrorMessageQeFromNativeErrorQ(errorQ);
  std::shared_lock delegateLock(context.delegateMutex);
  if (!context.delegateQ) return;
  bool hadContent = false;
  {
    std::lock_guard innerLock(context.innerMutex);
    context.requestingNativeShareableContent = false;
    // The start that waited for this request is dropped with it; it must be asked for again.
    context.startStreamingRequested = false;
    hadContent = context.nativeShareableContentQ != nullptr;
  }
  DebugLog("Tamsel::GuiStreamer::InstanceImp::Handle_RequestNativeShareableContent_Callback: Callback error: \"{}\"",
           message);
  // Only content that arrived earlier makes this a later failure. ErrorKindOf overrides either
  // kind when no display could be reached.
  ErrorKind kind = hadContent ? ErrorKind::ContentRequestFailed : ErrorKind::FirstContentRequestFailed;
  context.delegateQ->GuiStreamer_HandleError(ErrorKindOf(errorQ, kind), message);
}

// Takes the new resolution into the context and answers whether the capture filter changed.
bool ContextInnerMutexLocked_ApplyResolution(Context& context, ResolvedContentFilter resolved) {
  ResolvedContentFilter previous = std::move(context.resolvedContentFilter);
  context.resolvedContentFilter = std::move(resolved);
  if (context.resolvedContentFilter == previous) return false;
  if (auto filterQ = MakeNativeContentFilterQ(context.resolvedContentFilter)) {
    context.nativeContentFilterQ = filterQ;
    return true;
  }
  // Example: a stream captures window 7 and the new list lacks it. The resolution for 7 is put
  // back and false returned, so the stream gets no update, the caller goes on watching 7, and the
  // next list is compared with 7 again.
  if (context.nativeStreamQ && context.nativeContentFilterQ) {
    // The window is gone from the content while a stream runs: the stream keeps capturing the
    // window it has.
    context.resolvedContentFilter = std::move(previous);
    return false;
  }
  context.nativeContentFilterQ.reset();
  return true;
}

}  // namespace

void InstanceImp::ContextInnerMutexLocked_RequestNativeShareableContent(const ContextSp& contextSp) {
  Context& context = *contextSp;
  // Requests never overlap: callers must test the flag under innerMutex first.
  Check(!context.requestingNativeShareableContent);
  context.requestingNativeShareableContent = true;
  // Safe to call with innerMutex held only because the system never completes on the caller's
  // thread; the callback locks that same non-recursive mutex.
  context.nativeSystem->GetShareableContent(
      [contextSp](const NativeShareableContentSp& contentQ, const NativeErrorQ& errorQ) {
        Handle_RequestNativeShareableContent_Callback(contextSp, contentQ, errorQ);
      });
}

void InstanceImp::Handle_RequestNativeShareableContent_Callback(const ContextSp& contextSp,
                                                                const NativeShareableContentSp& contentQ,
                                                                const NativeErrorQ& errorQ) {
  Context& context = *contextSp;
  if (errorQ || !contentQ) {
    HandleContentRequestFailure(context, errorQ);
    return;
  }

  std::shared_lock delegateLock(context.delegateMutex);
  if (!context.delegateQ) return;
  PendingErrorQ errorToReportQ;
  {
    std::lock_guard innerLock(context.innerMutex);
    bool startStreamingRequested = context.startStreamingRequested;
    context.startStreamingRequested = false;
    context.requestingNativeShareableContent = false;

    context.nativeShareableContentQ = contentQ;
    context.shareableContent = BuildShareableContent(*contentQ, ::getpid());
    bool filterChanged = ContextInnerMutexLocked_ApplyResolution(
        context, ResolveContentFilter(context.shareableContent, context.userContentFilter,
                                      [&context](uint32_t windowId) {
                                        return context.nativeSystem->FindOwnWindowQ(windowId);
                                      }));

    // Read after the resolution was applied, which may have restored the previous window.
    const NativeWindowSp& projectWindowQ = context.resolvedContentFilter.projectWindow_nativeWindowQ;
    // Runs with innerMutex held, unlike error reports, so the delegate must not call back into
    // anything that locks it.
    context.delegateQ->GuiStreamer_HandleHostWindowDisplayUidPotentiallyChanged(
        MakeDisplayUid(projectWindowQ ? projectWindowQ->GetScreenQ() : nullptr));

    context.nativeHelper->Tamsel_clearWatchedNativeWindows();
    if (projectWindowQ) context.nativeHelper->Tamsel_watchNativeWindowChanges(projectWindowQ);

    if (!context.nativeContentFilterQ) {
      errorToReportQ = PendingError{ErrorKind::ProjectWindowNotFound, {}};
    } else if (context.nativeStreamQ) {
      // A running stream already satisfies a start that was waiting, so that request needs no
      // further action.
      if (filterChanged) ContextInnerMutexLocked_UpdateStreamContentFilter(contextSp);
    } else if (startStreamingRequested) {
      errorToReportQ = ContextInnerMutexLocked_StartStreaming(contextSp);
    }
  }
  // After innerMutex: the hub's error handler calls back into the component.
  ContextDelegateMutexSharedLocked_ReportErrorQ(context, errorToReportQ);
}

// A filter without a project window counts as capturable, since there is no window that could be
// gone.
bool InstanceImp::ContextInnerMutexLocked_IsProjectWindowCapturable(const Context& context) {
  if (!context.nativeContentFilterQ) return false;
  const NativeWindowSp& projectWindowQ = context.resolvedContentFilter.projectWindow_nativeWindowQ;
  return !(projectWindowQ && projectWindowQ->IsGone());
}

void InstanceImp::ContextDelegateMutexSharedLocked_HandleNativeWindowResized() {
  std::lock_guard innerLock(_contextSp->innerMutex);
  ContextInnerMutexLocked_UpdateNativeStreamConfigIfNeeded(_contextSp);
}

// Uses delegateQ untested: the caller must have found it set while holding delegateMutex shared.
void InstanceImp::ContextDelegateMutexSharedLocked_HandleNativeWindowChangedScreen(const NativeScreenSp& screenQ) {
  _contextSp->delegateQ->GuiStreamer_HandleHostWindowDisplayUidPotentiallyChanged(MakeDisplayUid(screenQ));
}

}  // namespace Tamsel::GuiStreamer
