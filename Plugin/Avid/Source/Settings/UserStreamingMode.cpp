#include "Settings/UserStreamingMode.h"

namespace Tamsel {

UserStreamingMode GetDefaultUserStreamingMode() {
  return UserStreamingMode::Automatic;
}

UserStreamingMode MakeUserStreamingModeFromString(std::string_view text) {
  if (text == kUserStreamingModeString_Sendro) return UserStreamingMode::Sendro;
  if (text == kUserStreamingModeString_Gui) return UserStreamingMode::Gui;
  return UserStreamingMode::Automatic;
}

std::string_view GetUserStreamingModeString(UserStreamingMode mode) {
  switch (mode) {
    case UserStreamingMode::Gui:
      return kUserStreamingModeString_Gui;
    case UserStreamingMode::Sendro:
      return kUserStreamingModeString_Sendro;
    default:
      return kUserStreamingModeString_Automatic;
  }
}

EffectiveStreamingMode Make_EffectiveStreamingMode_From_UserStreamingMode(UserStreamingMode mode,
                                                                          bool isClockRunning) {
  switch (mode) {
    case UserStreamingMode::Gui:
      return EffectiveStreamingMode::Gui;
    case UserStreamingMode::Automatic:
      return isClockRunning ? EffectiveStreamingMode::Sendro : EffectiveStreamingMode::Gui;
    default:
      return EffectiveStreamingMode::Sendro;
  }
}

}  // namespace Tamsel
