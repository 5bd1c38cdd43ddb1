#include "Settings/UserStreamingMode.h"

#include <gtest/gtest.h>

#include "Settings/VideoEncoderKind.h"

namespace Tamsel {
namespace {

TEST(UserStreamingModeTest, TextsReadExactlyAndEverythingElseIsAutomatic) {
  struct Case {
    std::string_view text;
    UserStreamingMode mode;
  };
  const Case cases[] = {
      {"automatic", UserStreamingMode::Automatic},
      {"sendro", UserStreamingMode::Sendro},
      {"gui", UserStreamingMode::Gui},
      {"Sendro", UserStreamingMode::Automatic},
      {"GUI", UserStreamingMode::Automatic},
      {" gui", UserStreamingMode::Automatic},
      {"gui\n", UserStreamingMode::Automatic},
      {"", UserStreamingMode::Automatic},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeUserStreamingModeFromString(c.text), c.mode) << '"' << c.text << '"';
  }
  EXPECT_EQ(GetDefaultUserStreamingMode(), UserStreamingMode::Automatic);
}

TEST(UserStreamingModeTest, EveryModeRoundTripsThroughItsText) {
  for (auto mode : {UserStreamingMode::Automatic, UserStreamingMode::Sendro, UserStreamingMode::Gui}) {
    EXPECT_EQ(MakeUserStreamingModeFromString(GetUserStreamingModeString(mode)), mode);
  }
  EXPECT_EQ(GetUserStreamingModeString(UserStreamingMode::Gui), "gui");
  EXPECT_EQ(GetUserStreamingModeString(UserStreamingMode::Sendro), "sendro");
  EXPECT_EQ(GetUserStreamingModeString(static_cast<UserStreamingMode>(7)), "automatic");
}

TEST(UserStreamingModeTest, EffectiveModeFollowsTheClockOnlyInAutomatic) {
  struct Case {
    UserStreamingMode mode;
    bool isClockRunning;
    EffectiveStreamingMode effective;
  };
  const Case cases[] = {
      {UserStreamingMode::Automatic, true, EffectiveStreamingMode::Sendro},
      {UserStreamingMode::Automatic, false, EffectiveStreamingMode::Gui},
      {UserStreamingMode::Sendro, true, EffectiveStreamingMode::Sendro},
      {UserStreamingMode::Sendro, false, EffectiveStreamingMode::Sendro},
      {UserStreamingMode::Gui, true, EffectiveStreamingMode::Gui},
      {UserStreamingMode::Gui, false, EffectiveStreamingMode::Gui},
      {static_cast<UserStreamingMode>(-1), false, EffectiveStreamingMode::Sendro},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Make_EffectiveStreamingMode_From_UserStreamingMode(c.mode, c.isClockRunning), c.effective)
        << static_cast<int>(c.mode) << " clock " << c.isClockRunning;
  }
}

TEST(VideoEncoderKindTest, EveryTextReadsAsTheHardwareEncoder) {
  for (std::string_view text : {"apple_vt_h264_hw", "x264", "", "nvenc"}) {
    EXPECT_EQ(MakeVideoEncoderKindFromString(text), UserVideoEncoderKind::AppleH264Hardware) << text;
  }
  EXPECT_EQ(GetDefaultVideoEncoderKind(), UserVideoEncoderKind::AppleH264Hardware);
  EXPECT_EQ(GetVideoEncoderKindString(UserVideoEncoderKind::AppleH264Hardware), "apple_vt_h264_hw");
  EXPECT_EQ(GetVideoEncoderKindString(UserVideoEncoderKind::X264Software), "x264");
  EXPECT_EQ(GetVideoEncoderKindString(static_cast<UserVideoEncoderKind>(5)), "x264");
}

}  // namespace
}  // namespace Tamsel
