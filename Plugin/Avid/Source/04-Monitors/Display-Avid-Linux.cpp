/*
 * Builds a display's name, uid and share of ownership from a platform screen, and decides whether
 * a stored uid still fits a list of displays. The constructor and outside callers get the uid from
 * one function, so both see the same text. Name and uid are read once, at construction.
 */
#include "04-Monitors/Display-Avid-Linux.h"

#include <fmt/format.h>

#include <algorithm>

#include "01-Base1/Check.h"
#include "04-Monitors/NativeScreen-Linux.h"
#include "Settings/Config.h"

namespace Tamsel {

Display::Display(void* nativeScreenVp) {
  Check(nativeScreenVp);
  // The cast is unchecked: the pointer must have been a NativeScreen* before it became void*.
  auto* nativeScreen = static_cast<NativeScreen*>(nativeScreenVp);
  _name = nativeScreen->GetLocalizedName();
  _uid = MakeDisplayUidFromNativeScreenQVp(nativeScreenVp);
  // Every NativeScreen is made shared; a screen nobody shares would be a programming error.
  _nativeScreenSp = nativeScreen->weak_from_this().lock();
  Check(_nativeScreenSp);
}

bool Display::operator==(const Display& other) const {
  return _name == other._name && _uid == other._uid;
}

std::string MakeDisplayUidFromNativeScreenQVp(void* nativeScreenQVp) {
  if (!nativeScreenQVp) return "-";
  const auto* nativeScreen = static_cast<const NativeScreen*>(nativeScreenQVp);
  if (std::optional<uint32_t> numberQ = nativeScreen->GetScreenNumberQ()) {
    return fmt::format("{}", *numberQ);
  }
  // The `#` adds the 0x prefix, which keeps atom 99 ("0x63") apart from screen number 63 ("63").
  return fmt::format("{:#x}", nativeScreen->GetNameAtom());
}

std::optional<std::string> FixDisplayUid(const std::vector<Display>& displays, const std::string& uid) {
  if (uid == Get_Config_VideoMonitorDisplayUid_None()) return std::nullopt;
  if (uid == Get_Config_VideoMonitorDisplayUid_Window()) return std::nullopt;
  bool isListed = std::any_of(displays.begin(), displays.end(),
                              [&](const Display& display) { return display.GetUid() == uid; });
  if (isListed) return std::nullopt;
  return Get_Config_VideoMonitorDisplayUid_None();
}

}  // namespace Tamsel
