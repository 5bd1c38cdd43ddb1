// The video encoder the user asked for. Every stored choice reads back as the hardware encoder, and
// the send pipeline picks the encoder that the system offers whatever the choice; the texts stay as
// they are because settings files and the control page use them.
#pragma once

#include <string_view>

namespace Tamsel {

enum class UserVideoEncoderKind : int {
  AppleH264Hardware = 0,
  X264Software = 1,
};

inline constexpr std::string_view kVideoEncoderKindString_AppleH264Hardware = "apple_vt_h264_hw";
inline constexpr std::string_view kVideoEncoderKindString_X264Software = "x264";

UserVideoEncoderKind GetDefaultVideoEncoderKind();

// Gives AppleH264Hardware for every text, "x264" included.
UserVideoEncoderKind MakeVideoEncoderKindFromString(std::string_view text);

// AppleH264Hardware gives "apple_vt_h264_hw", any other value "x264".
std::string_view GetVideoEncoderKindString(UserVideoEncoderKind kind);

}  // namespace Tamsel
