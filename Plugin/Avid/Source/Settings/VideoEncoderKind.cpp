#include "Settings/VideoEncoderKind.h"

namespace Tamsel {

UserVideoEncoderKind GetDefaultVideoEncoderKind() {
  return UserVideoEncoderKind::AppleH264Hardware;
}

UserVideoEncoderKind MakeVideoEncoderKindFromString(std::string_view) {
  return UserVideoEncoderKind::AppleH264Hardware;
}

std::string_view GetVideoEncoderKindString(UserVideoEncoderKind kind) {
  return kind == UserVideoEncoderKind::AppleH264Hardware ? kVideoEncoderKindString_AppleH264Hardware
                                                         : kVideoEncoderKindString_X264Software;
}

}  // namespace Tamsel
