/*
 * Turns a target into a settings text or a debug text and compares two targets, taking the uid
 * from one helper so that a missing display reads the same in each.
 */
#include "04-Monitors/VideoMonitorTarget.h"

#include <fmt/format.h>

#include "Settings/Config.h"

namespace Tamsel {
namespace {

// A target without a display is never made; should one appear, it names no display.
const std::string& GetDisplayUid(const VideoMonitorTarget& target) {
  return target.display ? target.display->GetUid() : Get_Config_VideoMonitorDisplayUid_None();
}

}  // namespace

bool AreVideoMonitorTargetQsEqual(const std::optional<VideoMonitorTarget>& a,
                                  const std::optional<VideoMonitorTarget>& b) {
  // One empty and one engaged target are unequal; past this line both are engaged, so the
  // dereferences below are valid.
  if (!a || !b) return !a && !b;
  return GetDisplayUid(*a) == GetDisplayUid(*b) && a->fullScreen == b->fullScreen;
}

std::string DebugDescVideoMonitorTarget(const VideoMonitorTarget& target) {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("{{display UID: {}, full screen: {}}}", GetDisplayUid(target), target.fullScreen);
}

std::string DebugDescVideoMonitorTargetQ(const std::optional<VideoMonitorTarget>& targetQ) {
  return targetQ ? DebugDescVideoMonitorTarget(*targetQ) : "-";
}

std::string Make_ConfigDisplayUid_From_VideoMonitorTargetQ(
    const std::optional<VideoMonitorTarget>& targetQ) {
  if (!targetQ) return Get_Config_VideoMonitorDisplayUid_None();
  // Without a display this yields the same text as a hidden target.
  if (targetQ->fullScreen) return GetDisplayUid(*targetQ);
  // The display is dropped here: windows on displays 63 and 64 both store "window".
  return Get_Config_VideoMonitorDisplayUid_Window();
}

}  // namespace Tamsel
