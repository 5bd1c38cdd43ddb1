/*
 * Tests how a display takes its name and uid from a screen, how displays compare and share
 * ownership, and which stored uids get replaced. The screens are made without a connection, so the
 * tests run without an X server. Ownership is followed through the use counts of shared pointers
 * that the tests hold themselves.
 */
#include "04-Monitors/Display-Avid-Linux.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "01-Base1/Check.h"
#include "04-Monitors/NativeScreen-Linux.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

// A screen of no server: enough for names, uids and ownership.
std::shared_ptr<NativeScreen> MakeScreen(std::string name, std::optional<uint32_t> outputQ,
                                         uint32_t nameAtom = 0x1f3) {
  // The screen must have a shared owner: Display locks weak_from_this and fails its check
  // otherwise.
  return std::make_shared<NativeScreen>(nullptr, std::move(name), nameAtom, outputQ);
}

TEST(DisplayUidTest, FromScreen) {
  // In the first three rows the atom is set too but must lose to the number. 0 has to count as a
  // present number, and 4294967295 is the largest uint32_t, which signed formatting would turn
  // into -1.
  struct Case {
    std::optional<uint32_t> outputQ;
    uint32_t nameAtom;
    std::string uid;
  } cases[] = {
      {63, 0x1f3, "63"},
      {0, 0x1f3, "0"},
      {4294967295u, 0x1f3, "4294967295"},
      // A monitor without an output is named by its name atom.
      {std::nullopt, 0x1f3, "0x1f3"},
      {std::nullopt, 0x2a, "0x2a"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<NativeScreen> screen = MakeScreen("HDMI-1", c.outputQ, c.nameAtom);
    EXPECT_EQ(MakeDisplayUidFromNativeScreenQVp(screen.get()), c.uid);
  }
  EXPECT_EQ(MakeDisplayUidFromNativeScreenQVp(nullptr), "-");
}

TEST(DisplayTest, TakesNameAndUidFromItsScreen) {
  std::shared_ptr<NativeScreen> screen = MakeScreen("DP-2", 71);
  Display display(screen.get());
  EXPECT_EQ(display.GetName(), "DP-2");
  EXPECT_EQ(display.GetUid(), "71");
  EXPECT_EQ(display.GetNativeScreenVp(), screen.get());
}

TEST(DisplayTest, NullScreenIsAFailedCheck) {
  Testing::LogCapture log;
  EXPECT_THROW(Display{nullptr}, CheckException);
  // The log must contain the constructor's parameter name, so renaming that parameter breaks this
  // line.
  EXPECT_TRUE(log.Contains("nativeScreenVp"));
}

TEST(DisplayTest, EqualityComparesNameAndUidOnly) {
  std::shared_ptr<NativeScreen> a = MakeScreen("HDMI-1", 63);
  std::shared_ptr<NativeScreen> sameNameAndNumber = MakeScreen("HDMI-1", 63);
  std::shared_ptr<NativeScreen> renamed = MakeScreen("HDMI-2", 63);
  std::shared_ptr<NativeScreen> renumbered = MakeScreen("HDMI-1", 64);
  // These are two separate screen objects, so equality must not depend on the pointer.
  EXPECT_TRUE(Display(a.get()) == Display(sameNameAndNumber.get()));
  EXPECT_FALSE(Display(a.get()) == Display(renamed.get()));
  EXPECT_FALSE(Display(a.get()) == Display(renumbered.get()));
}

TEST(DisplayTest, EachDisplayHoldsItsScreenOnce) {
  std::shared_ptr<NativeScreen> screen = MakeScreen("HDMI-1", 63);
  // A weak pointer reads the count without adding to it; here it is 1, from `screen` alone.
  std::weak_ptr<NativeScreen> watch = screen;
  std::shared_ptr<NativeScreen> other = MakeScreen("DP-1", 70);
  {
    Display display(screen.get());
    EXPECT_EQ(watch.use_count(), 2);

    Display copy(display);
    EXPECT_EQ(watch.use_count(), 3);

    Display moved(std::move(copy));
    EXPECT_EQ(watch.use_count(), 3);
    EXPECT_EQ(copy.GetNativeScreenVp(), nullptr);  // NOLINT(bugprone-use-after-move)

    Display assigned(other.get());
    // Assignment takes a share of the new screen and gives up the old one, so `other` falls from 2
    // to 1.
    assigned = display;
    EXPECT_EQ(watch.use_count(), 4);
    EXPECT_EQ(other.use_count(), 1);

    Display& alias = assigned;
    // Self-assignment must neither drop the share nor empty the name.
    assigned = alias;
    EXPECT_EQ(watch.use_count(), 4);
    EXPECT_EQ(assigned.GetName(), "HDMI-1");

    assigned = Display(other.get());
    EXPECT_EQ(watch.use_count(), 3);
    EXPECT_EQ(other.use_count(), 2);

    // Lists copied again and again hold one share per display, no more.
    std::vector<Display> list{display, moved};
    for (int i = 0; i < 10; ++i) {
      std::vector<Display> copyOfList = list;
      list = copyOfList;
    }
    // The five owners are `screen`, `display`, `moved` and the two list elements; `assigned` now
    // holds `other`, and each round's copyOfList is gone.
    EXPECT_EQ(watch.use_count(), 5);
  }
  EXPECT_EQ(watch.use_count(), 1);
  // `screen` is the last owner here, so the reset must destroy the screen.
  screen.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(FixDisplayUidTest, Table) {
  std::shared_ptr<NativeScreen> first = MakeScreen("HDMI-1", 63);
  std::shared_ptr<NativeScreen> second = MakeScreen("DP-1", 70);
  const std::vector<Display> two{Display(first.get()), Display(second.get())};
  const std::vector<Display> none;
  struct Case {
    const std::vector<Display>* displays;
    std::string uid;
    std::optional<std::string> replacement;
  } cases[] = {
      {&two, "-", std::nullopt},
      {&two, "window", std::nullopt},
      {&two, "63", std::nullopt},
      {&two, "70", std::nullopt},
      {&two, "71", "-"},
      {&two, "", "-"},
      {&two, "~", "-"},
      {&two, "HDMI-1", "-"},  // a name is no uid
      {&two, "063", "-"},     // byte for byte
      {&none, "-", std::nullopt},
      {&none, "window", std::nullopt},
      {&none, "63", "-"},
      {&none, "", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FixDisplayUid(*c.displays, c.uid), c.replacement) << "uid \"" << c.uid << "\"";
  }
}

}  // namespace
}  // namespace Tamsel
