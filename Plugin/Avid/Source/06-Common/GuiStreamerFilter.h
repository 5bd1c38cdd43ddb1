// Which window screen capture shows: the editor's windows among the shareable content, the project
// window among them, and the capture filter made from it. Pure rules, without a window system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "06-Common/GuiStreamerNative.h"

namespace Tamsel::GuiStreamer {

// The editor's windows are those whose title begins with this.
inline constexpr std::string_view kHostWindowTitlePrefix = "Avid Media Composer";

// The kinds of what the user wants captured; the project window is the only one.
inline constexpr int kContentFilterKindProjectWindow = 0;

// What was taken from the shareable content: the editor and its candidate windows, front to back.
struct ShareableContent {
  std::optional<NativeRunningApplication> hostApplicationQ;
  std::vector<NativeWindowInfo> hostWindows;
  std::vector<NativeScreenSp> displays;
};

struct UserContentFilter {
  int kind = kContentFilterKindProjectWindow;
};

// The window found for a UserContentFilter.
struct ResolvedContentFilter {
  int kind = kContentFilterKindProjectWindow;
  // Empty when no window was found.
  std::optional<uint32_t> projectWindow_windowIdQ;
  std::optional<NativeWindowInfo> projectWindow_nativeScWindowQ;
  // The editor's own window object with that id; null when it has none.
  NativeWindowSp projectWindow_nativeWindowQ;
};

// Equal when the kinds are equal and both have no window or the same window id.
bool operator==(const ResolvedContentFilter& a, const ResolvedContentFilter& b);

// The editor is the process `hostProcessId` (ours: the plug-in runs inside the editor). Its windows
// are those it owns that are shown, whose title begins with kHostWindowTitlePrefix and that are not
// modal dialogs; in the content's order. No editor among the applications: no windows.
ShareableContent BuildShareableContent(const NativeShareableContent& content, pid_t hostProcessId);

// Looks up the editor's own window object for a window id; null when there is none.
using FindOwnWindowFunction = std::function<NativeWindowSp(uint32_t windowId)>;

// The project window: the first of the editor's windows with a non-empty title on the ordinary
// layer (0).
ResolvedContentFilter ResolveContentFilter(const ShareableContent& shareableContent,
                                           const UserContentFilter& userContentFilter,
                                           const FindOwnWindowFunction& findOwnWindow);

// The filter that captures the resolved window; none without one.
std::optional<NativeContentFilter> MakeNativeContentFilterQ(const ResolvedContentFilter& resolvedContentFilter);

}  // namespace Tamsel::GuiStreamer
