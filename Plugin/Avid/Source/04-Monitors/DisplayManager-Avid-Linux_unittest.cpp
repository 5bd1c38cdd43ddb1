#include "04-Monitors/DisplayManager-Avid-Linux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "01-Base1/MainQueue.h"
#include "04-Monitors/MonitorsTestSupport.h"
#include "04-Monitors/NativeScreen-Linux.h"
#include "Support/DesktopServices.h"

namespace Tamsel {
namespace {

bool IsDecimal(const std::string& text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Records each report with the list that the handler fetched from inside it, as the hub does.
class RecordingDelegate : public DisplayManagerDelegate {
 public:
  struct Report {
    bool isOnMainQueue;
    bool isRead;
    std::vector<Display> displays;
  };

  void DisplayManager_HandleDisplaysChanged() override {
    Report report{IsOnMainQueue(), false, {}};
    report.isRead = _manager->FillDisplays(&report.displays);
    std::lock_guard lock(_mutex);
    _reports.push_back(std::move(report));
  }

  void SetManager(DisplayManager* manager) { _manager = manager; }
  std::vector<Report> Reports() {
    std::lock_guard lock(_mutex);
    return _reports;
  }
  bool WaitForReports(size_t count) {
    return Testing::WaitUntil([&] { return Reports().size() >= count; }, 10000);
  }

 private:
  DisplayManager* _manager = nullptr;
  std::mutex _mutex;
  std::vector<Report> _reports;
};

class DisplayManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Testing::IsToolAvailable("Xvfb") || !Testing::IsToolAvailable("xrandr")) {
      GTEST_SKIP() << "Xvfb and xrandr are needed";
    }
    ASSERT_TRUE(_xvfb.IsRunning());
    _manager = CreateDisplayManagerUp(&_delegate, _xvfb.Display().c_str());
    _delegate.SetManager(_manager.get());
  }
  void TearDown() override { _manager.reset(); }

  void Xrandr(const std::vector<std::string>& args) { Testing::RunXrandr(_xvfb.Display(), args); }
  // Every screen event that the server sent before now has been handled.
  static void Flush() { ASSERT_TRUE(RunOnMainQueueAndWait([] {})); }

  std::unique_ptr<MainQueue> _mainQueue = CreateMainQueueUp();
  Testing::XvfbServer _xvfb;
  RecordingDelegate _delegate;
  std::unique_ptr<DisplayManager> _manager;
};

TEST_F(DisplayManagerTest, ListsTheServersMonitorBeforeItReturns) {
  std::vector<Display> displays;
  EXPECT_TRUE(_manager->FillDisplays(&displays));
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].GetName(), "screen");
  EXPECT_TRUE(IsDecimal(displays[0].GetUid())) << displays[0].GetUid();
  EXPECT_TRUE(_delegate.Reports().empty());
}

TEST_F(DisplayManagerTest, ReportsEachChangeOnTheMainQueueAndNothingElse) {
  std::vector<Display> initial;
  ASSERT_TRUE(_manager->FillDisplays(&initial));
  ASSERT_EQ(initial.size(), 1u);

  // Screen events that leave every name and uid as it was are not reported: the report that the
  // next change brings is the first.
  Xrandr({"--output", "screen", "--primary"});
  Xrandr({"--output", "screen", "--off"});
  ASSERT_TRUE(_delegate.WaitForReports(1));
  Xrandr({"--output", "screen", "--auto"});
  ASSERT_TRUE(_delegate.WaitForReports(2));
  // A monitor defined by hand raises no event of its own; the next screen event finds it. Without a
  // primary monitor the server's order holds; once "screen" is primary it comes first, and two
  // displays trading places are a change.
  Xrandr({"--setmonitor", "tamsel-virtual", "320/100x240/100+0+0", "none"});
  Xrandr({"--noprimary"});
  ASSERT_TRUE(_delegate.WaitForReports(3));
  Xrandr({"--output", "screen", "--primary"});
  ASSERT_TRUE(_delegate.WaitForReports(4));
  Flush();

  std::vector<RecordingDelegate::Report> reports = _delegate.Reports();
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& report : reports) {
    EXPECT_TRUE(report.isOnMainQueue);
    EXPECT_TRUE(report.isRead);
  }
  EXPECT_TRUE(reports[0].displays.empty());
  EXPECT_EQ(reports[1].displays, initial);
  ASSERT_EQ(reports[2].displays.size(), 2u);
  const Display& virtualDisplay = reports[2].displays[0];
  EXPECT_EQ(virtualDisplay.GetName(), "tamsel-virtual");
  EXPECT_EQ(virtualDisplay.GetUid().rfind("0x", 0), 0u) << virtualDisplay.GetUid();
  EXPECT_EQ(reports[2].displays[1], initial[0]);
  EXPECT_EQ(reports[3].displays, (std::vector<Display>{initial[0], virtualDisplay}));
}

TEST_F(DisplayManagerTest, ReadersGetAWholeListWhileItChanges) {
  std::vector<Display> initial;
  ASSERT_TRUE(_manager->FillDisplays(&initial));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::vector<Display> displays;
      _manager->FillDisplays(&displays);
      if (!displays.empty() && displays != initial) ++torn;
    }
  });
  // Each change is awaited: an "off" and an "on" handled in one batch are no change at all.
  bool allReported = true;
  for (size_t i = 0; i < 6 && allReported; ++i) {
    Xrandr({"--output", "screen", i % 2 == 0 ? "--off" : "--auto"});
    allReported = _delegate.WaitForReports(i + 1);
  }
  stop = true;
  reader.join();
  EXPECT_TRUE(allReported);
  EXPECT_EQ(torn, 0);
}

TEST_F(DisplayManagerTest, NothingIsReportedOnceDestroyed) {
  _manager.reset();
  Xrandr({"--output", "screen", "--off"});
  // A second client's round trip: the server has sent its events by now.
  Xrandr({"--listmonitors"});
  Flush();
  EXPECT_TRUE(_delegate.Reports().empty());
}

TEST(DisplayManagerWithoutDisplayTest, AnEmptyListThatWasNotRead) {
  RecordingDelegate delegate;
  // A display number that no server of this machine uses.
  std::unique_ptr<DisplayManager> manager = CreateDisplayManagerUp(&delegate, ":64999");
  auto staleScreen = std::make_shared<NativeScreen>(nullptr, "stale", 0x1f3, 63);
  std::vector<Display> displays{Display(staleScreen.get())};
  EXPECT_FALSE(manager->FillDisplays(&displays));
  EXPECT_TRUE(displays.empty());
}

}  // namespace
}  // namespace Tamsel
