/*
 * Checks screen listing, live geometry, work areas and rectangle intersection. The fixture
 * connects to an Xvfb server of its own, and the tests change that server through root properties
 * or xrandr, then ask the same screen object again. Cases that need no server stand outside the
 * fixture.
 */
#include "04-Monitors/NativeScreen-Linux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "04-Monitors/MonitorsTestSupport.h"
#include "Support/DesktopServices.h"

namespace Tamsel {
namespace {

class NativeScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing tools skip the test, whereas a server that does not run or cannot be reached fails
    // it.
    if (!Testing::IsToolAvailable("Xvfb") || !Testing::IsToolAvailable("xrandr")) {
      GTEST_SKIP() << "Xvfb and xrandr are needed";
    }
    ASSERT_TRUE(_xvfb.IsRunning());
    _connection = OpenX11ConnectionSpQ(_xvfb.Display().c_str());
    ASSERT_TRUE(_connection);
  }

  std::vector<std::shared_ptr<NativeScreen>> List() {
    auto screensQ = ListNativeScreenSpsQ(_connection);
    EXPECT_TRUE(screensQ.has_value());
    // After a failed listing the tests get an empty list, on which at(0) throws instead of reading
    // past the end.
    return screensQ.value_or(std::vector<std::shared_ptr<NativeScreen>>{});
  }

  void SetRootCardinals(const char* name, const std::vector<uint32_t>& values) {
    xcb_connection_t* xcb = _connection->Get();
    // The argument 0 creates the atom if needed; the code under test looks up existing atoms only.
    auto* atom = xcb_intern_atom_reply(
        xcb, xcb_intern_atom(xcb, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    ASSERT_NE(atom, nullptr);
    // The server handles one connection's requests in order, so a later query through _connection
    // sees this value.
    xcb_change_property(xcb, XCB_PROP_MODE_REPLACE, _connection->GetRootWindow(), atom->atom,
                        XCB_ATOM_CARDINAL, 32, static_cast<uint32_t>(values.size()), values.data());
    xcb_flush(xcb);
    free(atom);
  }

  // Declared before the connection, so it is destroyed after the fixture has released its share.
  Testing::XvfbServer _xvfb;
  std::shared_ptr<X11Connection> _connection;
};

TEST_F(NativeScreenTest, ListsTheServersMonitorWithItsGeometry) {
  std::vector<std::shared_ptr<NativeScreen>> screens = List();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0]->GetLocalizedName(), "screen");
  EXPECT_TRUE(screens[0]->GetScreenNumberQ().has_value());
  EXPECT_EQ(screens[0]->GetFrameQ(), (ScreenRect{0, 0, 640, 480}));
  // Without a window manager the whole screen is left to windows.
  EXPECT_EQ(screens[0]->GetVisibleFrameQ(), (ScreenRect{0, 0, 640, 480}));
}

TEST_F(NativeScreenTest, VisibleFrameFollowsTheCurrentDesktopsWorkArea) {
  std::shared_ptr<NativeScreen> screen = List().at(0);
  // Areas for two desktops. With no current desktop set, the first four values apply.
  SetRootCardinals("_NET_WORKAREA", {0, 24, 640, 456, 0, 0, 600, 480});
  EXPECT_EQ(screen->GetVisibleFrameQ(), (ScreenRect{0, 24, 640, 456}));
  SetRootCardinals("_NET_CURRENT_DESKTOP", {1});
  // Desktop 1 selects the values from index 4 on.
  EXPECT_EQ(screen->GetVisibleFrameQ(), (ScreenRect{0, 0, 600, 480}));
  // A work area elsewhere says nothing about this monitor.
  SetRootCardinals("_NET_WORKAREA", {0, 0, 100, 100, 1000, 1000, 200, 200});
  EXPECT_EQ(screen->GetVisibleFrameQ(), (ScreenRect{0, 0, 640, 480}));
}

TEST_F(NativeScreenTest, GeometryIsAskedLiveAndGoesWithTheMonitor) {
  std::shared_ptr<NativeScreen> screen = List().at(0);
  Testing::RunXrandr(_xvfb.Display(), {"--output", "screen", "--off"});
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(screen->GetFrameQ(), std::nullopt);
  EXPECT_EQ(screen->GetVisibleFrameQ(), std::nullopt);

  Testing::RunXrandr(_xvfb.Display(), {"--output", "screen", "--auto"});
  // The old object works again because its monitor is found by the same name atom.
  EXPECT_EQ(screen->GetFrameQ(), (ScreenRect{0, 0, 640, 480}));
  std::vector<std::shared_ptr<NativeScreen>> again = List();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->GetScreenNumberQ(), screen->GetScreenNumberQ());
}

TEST(NativeScreenWithoutServerTest, NoDisplayGivesNoConnection) {
  // A display number that no server of this machine uses.
  EXPECT_EQ(OpenX11ConnectionSpQ(":64999"), nullptr);
  NativeScreen unplaced(nullptr, "HDMI-1", 0x1f3, 63);
  // Without a connection the answer is none before anything is asked.
  EXPECT_EQ(unplaced.GetFrameQ(), std::nullopt);
}

TEST(ScreenRectTest, Intersection) {
  struct Case {
    ScreenRect a;
    ScreenRect b;
    std::optional<ScreenRect> result;
  } cases[] = {
      {{0, 0, 100, 100}, {50, 50, 100, 100}, ScreenRect{50, 50, 50, 50}},
      {{0, 0, 100, 100}, {0, 0, 100, 100}, ScreenRect{0, 0, 100, 100}},
      {{0, 0, 100, 100}, {100, 0, 100, 100}, std::nullopt},  // touching edges share no pixel
      {{-50, -50, 100, 100}, {0, 0, 10, 10}, ScreenRect{0, 0, 10, 10}},
      {{0, 0, 2147483647, 10}, {2147483000, 0, 2147483647, 10}, ScreenRect{2147483000, 0, 647, 10}},
  };
  // The last row needs 64-bit sums: the second rectangle's right edge is 4294966647, the smaller
  // edge is 2147483647, and 2147483647 - 2147483000 leaves a width of 647.
  for (const Case& c : cases) EXPECT_EQ(IntersectScreenRectsQ(c.a, c.b), c.result);
}

}  // namespace
}  // namespace Tamsel
