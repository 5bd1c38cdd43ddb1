// What the user chose to stream, and what is streamed at the moment. The user's choice is stored as
// a text in "Config.json" and in the control API; every text reads as some mode, so neither can
// ever hold an invalid value.
#pragma once

#include <string_view>

namespace Tamsel {

enum class UserStreamingMode : int {
  // The host's pictures while the editor's playback clock runs, the project window while it is
  // stopped.
  Automatic = 0,
  // Always the host's pictures.
  Sendro = 1,
  // Always the captured project window.
  Gui = 2,
};

// The mode in force, which the muxer applies. It has no text.
enum class EffectiveStreamingMode : int {
  Sendro = 0,
  Gui = 1,
};

inline constexpr std::string_view kUserStreamingModeString_Automatic = "automatic";
inline constexpr std::string_view kUserStreamingModeString_Sendro = "sendro";
inline constexpr std::string_view kUserStreamingModeString_Gui = "gui";

UserStreamingMode GetDefaultUserStreamingMode();

// Exact, case-sensitive; any other text (the empty one included) gives Automatic.
UserStreamingMode MakeUserStreamingModeFromString(std::string_view text);

// Values outside the enumeration give "automatic".
std::string_view GetUserStreamingModeString(UserStreamingMode mode);

// `isClockRunning` is whether the editor's playback clock runs.
EffectiveStreamingMode Make_EffectiveStreamingMode_From_UserStreamingMode(UserStreamingMode mode,
                                                                          bool isClockRunning);

}  // namespace Tamsel
