/*
 * Picks the window to capture in three steps, each working on the result of the one before: the
 * content is reduced to the editor's candidate windows, the first ordinary one becomes the project
 * window, and its id becomes the capture filter. Nothing is stored between calls, and finding no
 * window is a normal result, passed on as empty optionals.
 */
#include "06-Common/GuiStreamerFilter.h"

#include "01-Base1/Check.h"

namespace Tamsel::GuiStreamer {

namespace {

bool IsHostCandidateWindow(const NativeWindowInfo& window, pid_t hostProcessId) {
  // An unknown owner never equals the process id, and titleQ is tested before it is read.
  return window.owningProcessIdQ == hostProcessId && window.isActive && window.titleQ &&
         window.titleQ->starts_with(kHostWindowTitlePrefix) && window.windowLayer != kModalWindowLayer;
}

bool IsProjectWindow(const NativeWindowInfo& window) {
  return window.titleQ && !window.titleQ->empty() && window.windowLayer == 0;
}

}  // namespace

bool operator==(const ResolvedContentFilter& a, const ResolvedContentFilter& b) {
  // Only the id counts: a changed title or frame leaves two results equal.
  return a.kind == b.kind && a.projectWindow_windowIdQ == b.projectWindow_windowIdQ;
}

ShareableContent BuildShareableContent(const NativeShareableContent& content, pid_t hostProcessId) {
  ShareableContent shareableContent;
  for (const NativeRunningApplication& application : content.applications) {
    if (application.processId == hostProcessId) {
      shareableContent.hostApplicationQ = application;
      break;
    }
  }
  if (shareableContent.hostApplicationQ) {
    for (const NativeWindowInfo& window : content.windows) {
      if (IsHostCandidateWindow(window, hostProcessId)) shareableContent.hostWindows.push_back(window);
    }
  }
  // Displays are passed on even when the editor was not found.
  shareableContent.displays = content.displays;
  return shareableContent;
}

ResolvedContentFilter ResolveContentFilter(const ShareableContent& shareableContent,
                                           const UserContentFilter& userContentFilter,
                                           const FindOwnWindowFunction& findOwnWindow) {
  ResolvedContentFilter resolved;
  if (userContentFilter.kind != kContentFilterKindProjectWindow) return resolved;
  for (const NativeWindowInfo& window : shareableContent.hostWindows) {
    if (!IsProjectWindow(window)) continue;
    resolved.projectWindow_windowIdQ = window.windowId;
    resolved.projectWindow_nativeScWindowQ = window;
    // May be null although the id is set, so callers must test it separately.
    resolved.projectWindow_nativeWindowQ = findOwnWindow(window.windowId);
    break;
  }
  return resolved;
}

std::optional<NativeContentFilter> MakeNativeContentFilterQ(const ResolvedContentFilter& resolvedContentFilter) {
  if (resolvedContentFilter.kind != kContentFilterKindProjectWindow) return std::nullopt;
  if (!resolvedContentFilter.projectWindow_windowIdQ) return std::nullopt;
  // ResolveContentFilter sets the id and this window together; a result built by hand must do the
  // same.
  Check(resolvedContentFilter.projectWindow_nativeScWindowQ);
  return NativeContentFilter{resolvedContentFilter.projectWindow_nativeScWindowQ->windowId};
}

}  // namespace Tamsel::GuiStreamer
