/*
 * Pins down the frame text format, the containment edges and the placement rules with plain
 * values, without an X display. The parsing and placement tests walk tables of cases, each giving
 * an input and the expected frame, or none. The other tests check single calls.
 */
#include "04-Monitors/VideoMonitorWindowGeometry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Tamsel {
namespace {

TEST(WindowFrameTextTest, WritesWithoutBlanks) {
  EXPECT_EQ(MakeWindowFrameText({10, 20, 960, 540}), "{{10,20},{960,540}}");
  // Negative origins, as on a screen left of the first one, keep their sign.
  EXPECT_EQ(MakeWindowFrameText({-1920, -5, 1, 2}), "{{-1920,-5},{1,2}}");
}

// Blanks, fractions and both ends of the coordinate range are accepted. The refusals include 32768
// and -32769, each one step past the range, and a long run of nines that is finite yet far outside
// it.
TEST(WindowFrameTextTest, Reads) {
  struct Case {
    std::string text;
    std::optional<ScreenRect> frameQ;
  } cases[] = {
      {"{{10,20},{960,540}}", ScreenRect{10, 20, 960, 540}},
      {"{{10, 20}, {960, 540}}", ScreenRect{10, 20, 960, 540}},
      {" { { -10 ,\t20 } , { 960 , 540 } } ", ScreenRect{-10, 20, 960, 540}},
      // Points may carry fractions; halves go away from zero.
      {"{{10.5,-20.5},{960.25,539.75}}", ScreenRect{11, -21, 960, 540}},
      {"{{-32768,32767},{0,0}}", ScreenRect{-32768, 32767, 0, 0}},
      // Refused: what is not a frame, what is not finite, what X cannot address.
      {"", std::nullopt},
      {"{{10,20},{960}}", std::nullopt},
      {"{{10,20},{960,540}", std::nullopt},
      {"{{10,20},{960,540}}x", std::nullopt},
      {"{10,20,960,540}", std::nullopt},
      {"{{a,20},{960,540}}", std::nullopt},
      {"{{nan,20},{960,540}}", std::nullopt},
      {"{{10,20},{inf,540}}", std::nullopt},
      {"{{10,20},{960,-infinity}}", std::nullopt},
      {"{{10,20},{32768,540}}", std::nullopt},
      {"{{-32769,20},{960,540}}", std::nullopt},
      {"{{10,20},{1e9,540}}", std::nullopt},
      {"{{10,20},{99999999999999999999999999999,540}}", std::nullopt},
  };
  for (const Case& c : cases) {
    // Streams the text, so that a failure names its case.
    EXPECT_EQ(ParseWindowFrameTextQ(c.text), c.frameQ) << c.text;
  }
}

// Holds for whole-pixel frames inside the accepted range, where rounding changes nothing.
TEST(WindowFrameTextTest, ReadsBackWhatItWrites) {
  for (ScreenRect frame : {ScreenRect{0, 0, 960, 540}, ScreenRect{-1280, 7, 3840, 2160}}) {
    EXPECT_EQ(ParseWindowFrameTextQ(MakeWindowFrameText(frame)), frame);
  }
}

TEST(WindowFrameTextTest, SavedFramesAreLargerThanOnePixel) {
  // Two pixels each way is the smallest size kept; the next two lines fail on one side only.
  EXPECT_EQ(MakeSavedWindowFrameQ("{{1,2},{2,2}}"), (ScreenRect{1, 2, 2, 2}));
  EXPECT_EQ(MakeSavedWindowFrameQ("{{1,2},{1,200}}"), std::nullopt);
  EXPECT_EQ(MakeSavedWindowFrameQ("{{1,2},{200,1}}"), std::nullopt);
  // Parses as a frame, so it is the size rule that refuses it.
  EXPECT_EQ(MakeSavedWindowFrameQ("{{1,2},{-300,200}}"), std::nullopt);
  EXPECT_EQ(MakeSavedWindowFrameQ(""), std::nullopt);
  EXPECT_EQ(MakeSavedWindowFrameQ("garbage"), std::nullopt);
}

TEST(WindowGeometryTest, ContainmentEdges) {
  ScreenRect screen{0, 0, 100, 50};
  EXPECT_TRUE(DoesScreenRectContainRect(screen, screen));
  // 10 + 90 and 10 + 40 land exactly on the edges, which still counts as inside; one more column
  // makes 101 and fails.
  EXPECT_TRUE(DoesScreenRectContainRect(screen, {10, 10, 90, 40}));
  EXPECT_FALSE(DoesScreenRectContainRect(screen, {10, 10, 91, 40}));
  EXPECT_FALSE(DoesScreenRectContainRect(screen, {-1, 0, 10, 10}));
  EXPECT_TRUE(DoesScreenRectContainPoint(screen, 0, 0));
  // The last pixel of a 100x50 rectangle is (99, 49), as right and bottom edges lie outside.
  EXPECT_TRUE(DoesScreenRectContainPoint(screen, 99, 49));
  EXPECT_FALSE(DoesScreenRectContainPoint(screen, 100, 49));
  EXPECT_FALSE(DoesScreenRectContainPoint(screen, 99, 50));
}

// The screen's middle is (1960, 540), so 960x540 centres at 1960 - 480 = 1480 and 540 - 270 = 270.
// A window cut to 1920x1050 lands at y 540 - 525 = 15, above the visible top of 30, because
// centring uses the whole screen.
TEST(WindowGeometryTest, Placement) {
  // A 1920x1080 screen at x 1000 whose top 30 rows belong to a panel.
  const ScreenRect screen{1000, 0, 1920, 1080};
  // Covers columns 1000 to 2919 and rows 30 to 1079. A saved {1000,30,3000,2000} is cut to just
  // this size, so its far corner (2919, 1079) still fits and the origin stays.
  const ScreenRect visible{1000, 30, 1920, 1050};
  struct Case {
    const char* what;
    ScreenRect window;
    bool firstAppearance;
    std::optional<ScreenRect> savedFrameQ;
    std::optional<ScreenRect> placedQ;  // none: stays
  } cases[] = {
      {"first show: centred on the whole screen", {0, 0, 960, 540}, true, std::nullopt,
       ScreenRect{1480, 270, 960, 540}},
      {"first show: odd sizes round away from zero", {0, 0, 961, 541}, true, std::nullopt,
       ScreenRect{1480, 270, 961, 541}},
      {"first show: cut to the visible size", {0, 0, 4000, 1080}, true, std::nullopt,
       ScreenRect{1000, 15, 1920, 1050}},
      {"later show inside the visible area: stays", {1100, 100, 960, 540}, false, std::nullopt,
       std::nullopt},
      {"later show on another screen: centred", {0, 0, 960, 540}, false, std::nullopt,
       ScreenRect{1480, 270, 960, 540}},
      {"a saved frame that fits", {0, 0, 960, 540}, true, ScreenRect{1100, 40, 640, 360},
       ScreenRect{1100, 40, 640, 360}},
      {"a saved frame is applied again on a later show", {1100, 100, 960, 540}, false,
       ScreenRect{1200, 50, 640, 360}, ScreenRect{1200, 50, 640, 360}},
      {"a saved frame too large keeps its origin once cut", {0, 0, 960, 540}, true,
       ScreenRect{1000, 30, 3000, 2000}, ScreenRect{1000, 30, 1920, 1050}},
      {"a saved frame whose cut corner still lies outside: centred", {0, 0, 960, 540}, true,
       ScreenRect{2000, 30, 3000, 500}, ScreenRect{1000, 290, 1920, 500}},
      {"a saved origin outside the visible area: centred", {0, 0, 960, 540}, true,
       ScreenRect{1000, 0, 640, 360}, ScreenRect{1640, 360, 640, 360}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceWindowFrameOnScreenQ(c.window, screen, visible, c.firstAppearance, c.savedFrameQ),
              c.placedQ)
        << c.what;
  }
  // With no visible area even a first show places nothing.
  EXPECT_EQ(PlaceWindowFrameOnScreenQ({0, 0, 960, 540}, screen, {0, 0, 0, 0}, true, std::nullopt),
            std::nullopt);
}

}  // namespace
}  // namespace Tamsel
