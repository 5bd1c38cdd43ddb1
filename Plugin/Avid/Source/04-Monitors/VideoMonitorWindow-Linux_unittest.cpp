#include "04-Monitors/VideoMonitorWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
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

using namespace std::chrono_literals;

VideoMonitorTarget Windowed(const Display& display) { return VideoMonitorTarget{display, false}; }
VideoMonitorTarget FullScreen(const Display& display) { return VideoMonitorTarget{display, true}; }

// A target that an application reached.
std::string TargetReport(const std::optional<VideoMonitorTarget>& targetQ) {
  return "target " + DebugDescVideoMonitorTargetQ(targetQ);
}
// A target that the user left the window in.
std::string UsersTargetReport(const std::optional<VideoMonitorTarget>& targetQ) {
  return "target by the user " + DebugDescVideoMonitorTargetQ(targetQ);
}

// Records the window's reports as text: "target {display UID: 63, full screen: false}",
// "target by the user -", "frame {{160,90},{960,540}}".
class RecordingWindowDelegate : public VideoMonitorWindowDelegate {
 public:
  void VideoMonitorWindow_HandleTargetQChanged(const std::optional<VideoMonitorTarget>& targetQ) override {
    Add(UsersTargetReport(targetQ));
  }
  void VideoMonitorWindow_HandleNewTargetQApplicationCompleted(
      const std::optional<VideoMonitorTarget>& targetQ) override {
    Add(TargetReport(targetQ));
  }
  void VideoMonitorWindow_UpdateConfigVideoMonitorWindowFrameQe(std::string frameText) override {
    Add("frame " + frameText);
  }

  std::vector<std::string> Reports() {
    std::lock_guard lock(_mutex);
    return _reports;
  }
  std::vector<std::string> TargetReports() {
    std::vector<std::string> targets;
    for (const std::string& report : Reports()) {
      if (report.rfind("target ", 0) == 0) targets.push_back(report);
    }
    return targets;
  }
  bool Contains(const std::string& report) {
    std::vector<std::string> reports = Reports();
    return std::find(reports.begin(), reports.end(), report) != reports.end();
  }
  bool WaitFor(const std::string& report) {
    return Testing::WaitUntil([&] { return Contains(report); }, 10000);
  }
  void Clear() {
    std::lock_guard lock(_mutex);
    _reports.clear();
  }

 private:
  void Add(std::string report) {
    std::lock_guard lock(_mutex);
    _reports.push_back(std::move(report));
  }

  std::mutex _mutex;
  std::vector<std::string> _reports;
};

// Holds the main queue until released, so that requests pile up behind a running application.
class MainQueueBlocker {
 public:
  MainQueueBlocker() {
    PostToMainQueue([state = _state] {
      std::unique_lock lock(state->mutex);
      state->isBlocking = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->isReleased; });
    });
    std::unique_lock lock(_state->mutex);
    _state->changed.wait(lock, [&] { return _state->isBlocking; });
  }
  ~MainQueueBlocker() { Release(); }

  void Release() {
    std::lock_guard lock(_state->mutex);
    _state->isReleased = true;
    _state->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool isBlocking = false;
    bool isReleased = false;
  };
  std::shared_ptr<State> _state = std::make_shared<State>();
};

class VideoMonitorWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Testing::IsToolAvailable("Xvfb") || !Testing::IsToolAvailable("xrandr")) {
      GTEST_SKIP() << "Xvfb and xrandr are needed";
    }
    ASSERT_TRUE(_xvfb.IsRunning());
    _probe = std::make_unique<Testing::X11Probe>(_xvfb.Display());
    ASSERT_TRUE(_probe->IsConnected());
  }

  void MakeWindow() {
    _window = CreateVideoMonitorWindowUp(&_delegate, _xvfb.Display().c_str());
    _view = _window->GetHandle().contentViewId;
    ASSERT_NE(_view, 0u);
    _topLevel = _probe->ParentOf(_view);
    ASSERT_NE(_topLevel, XCB_NONE);
  }

  // The server's displays, as the display manager lists them.
  std::vector<Display> ListDisplays() {
    if (!_screenConnection) _screenConnection = OpenX11ConnectionSpQ(_xvfb.Display().c_str());
    return Testing::ListDisplaysForTesting(_screenConnection);
  }
  Display FindDisplay(const std::string& name) {
    for (const Display& display : ListDisplays()) {
      if (display.GetName() == name) return display;
    }
    ADD_FAILURE() << "no display " << name;
    return ListDisplays().at(0);
  }

  // Two monitors side by side, "left" (0,0 640x720) and "right" (640,0 640x720).
  void SplitIntoTwoMonitors() {
    Testing::RunXrandr(_xvfb.Display(), {"--setmonitor", "left", "640/100x720/100+0+0", "screen"});
    Testing::RunXrandr(_xvfb.Display(), {"--setmonitor", "right", "640/100x720/100+640+0", "none"});
    ASSERT_EQ(ListDisplays().size(), 2u);
  }

  // Every event that the server sent the window before now has been handled on the main queue.
  static void Flush() {
    ASSERT_TRUE(RunOnMainQueueAndWait([] {}));
    ASSERT_TRUE(RunOnMainQueueAndWait([] {}));
  }

  std::optional<ScreenRect> TopLevelGeometryQ() { return _probe->RootGeometryQ(_topLevel); }

  std::unique_ptr<MainQueue> _mainQueue = CreateMainQueueUp();
  Testing::XvfbServer _xvfb{"1280x720x24"};
  std::unique_ptr<Testing::X11Probe> _probe;
  std::shared_ptr<X11Connection> _screenConnection;
  RecordingWindowDelegate _delegate;
  std::unique_ptr<VideoMonitorWindow> _window;
  xcb_window_t _view = XCB_NONE;
  xcb_window_t _topLevel = XCB_NONE;
};

TEST_F(VideoMonitorWindowTest, ShowsCentredHidesWhenClosedAndComesBackWhereTheUserLeftIt) {
  MakeWindow();
  EXPECT_FALSE(_probe->IsViewable(_topLevel));
  EXPECT_FALSE(_window->MakeTargetQ());
  Display display = ListDisplays().at(0);

  _window->SetTargetQ(Windowed(display), "");
  ASSERT_TRUE(_delegate.WaitFor(TargetReport(Windowed(display))));
  EXPECT_TRUE(_probe->IsViewable(_topLevel));
  EXPECT_EQ(TopLevelGeometryQ(), (ScreenRect{160, 90, 960, 540}));
  EXPECT_EQ(_probe->RootGeometryQ(_view), (ScreenRect{160, 90, 960, 540}));
  EXPECT_TRUE(AreVideoMonitorTargetQsEqual(_window->MakeTargetQ(), Windowed(display)));
  EXPECT_TRUE(_delegate.WaitFor("frame {{160,90},{960,540}}"));

  // The user drags it, then closes it.
  _probe->MoveWindow(_topLevel, 300, 100);
  EXPECT_TRUE(_delegate.WaitFor("frame {{300,100},{960,540}}"));
  _probe->SendDeleteWindow(_topLevel);
  ASSERT_TRUE(_delegate.WaitFor(UsersTargetReport(std::nullopt)));
  EXPECT_FALSE(_probe->IsViewable(_topLevel));
  EXPECT_FALSE(_window->MakeTargetQ());

  // Not the first appearance, inside the visible area, no saved frame: where the user left it.
  _delegate.Clear();
  _window->SetTargetQ(Windowed(display), "");
  ASSERT_TRUE(_delegate.WaitFor(TargetReport(Windowed(display))));
  EXPECT_EQ(TopLevelGeometryQ(), (ScreenRect{300, 100, 960, 540}));
  // A saved frame is applied again.
  _window->SetTargetQ(Windowed(display), "{{20,30},{640,360}}");
  ASSERT_TRUE(_delegate.WaitFor("frame {{20,30},{640,360}}"));
  EXPECT_EQ(_probe->RootGeometryQ(_view), (ScreenRect{20, 30, 640, 360}));
}

TEST_F(VideoMonitorWindowTest, WithoutAWindowManagerFullScreenCoversTheMonitorAndEndsWhereSaved) {
  SplitIntoTwoMonitors();
  MakeWindow();
  Display right = FindDisplay("right");

  _window->SetTargetQ(FullScreen(right), "");
  ASSERT_TRUE(_delegate.WaitFor(TargetReport(FullScreen(right))));
  EXPECT_EQ(TopLevelGeometryQ(), (ScreenRect{640, 0, 640, 720}));
  EXPECT_TRUE(_probe->HasProperty(_topLevel, "_MOTIF_WM_HINTS"));

  // Moves while full screen are never saved.
  _probe->MoveWindow(_topLevel, 600, 0);
  Flush();
  _window->SetTargetQ(Windowed(right), "{{700,100},{400,300}}");
  ASSERT_TRUE(_delegate.WaitFor(TargetReport(Windowed(right))));
  EXPECT_EQ(TopLevelGeometryQ(), (ScreenRect{700, 100, 400, 300}));
  EXPECT_TRUE(_delegate.WaitFor("frame {{700,100},{400,300}}"));
  for (const std::string& report : _delegate.Reports()) {
    EXPECT_TRUE(report.rfind("frame {{640,0}", 0) != 0 && report.rfind("frame {{600,0}", 0) != 0) << report;
  }
  EXPECT_EQ(_delegate.TargetReports(),
            (std::vector<std::string>{TargetReport(FullScreen(right)), TargetReport(Windowed(right))}));
}

TEST_F(VideoMonitorWindowTest, RequestsDuringAnApplicationAreCoalescedToTheLatest) {
  SplitIntoTwoMonitors();
  MakeWindow();
  Display left = FindDisplay("left");
  Display right = FindDisplay("right");
  {
    MainQueueBlocker blocker;
    _window->SetTargetQ(Windowed(left), "");
    _window->SetTargetQ(FullScreen(right), "");
    _window->SetTargetQ(Windowed(right), "");
  }
  ASSERT_TRUE(_delegate.WaitFor(TargetReport(Windowed(right))));
  Flush();
  // The first was reached silently, the second never applied (the window never lost its title).
  EXPECT_EQ(_delegate.TargetReports(), (std::vector<std::string>{TargetReport(Windowed(right))}));
  EXPECT_FALSE(_probe->HasProperty(_topLevel, "_MOTIF_WM_HINTS"));
  EXPECT_EQ(TopLevelGeometryQ(), (ScreenRect{640, 90, 640, 540}));
}

TEST_F(VideoMonitorWindowTest, AHideRequestedDuringAShowFollowsIt) {
  MakeWindow();
  Display display = ListDisplays().at(0);
  {
    MainQueueBlocker blocker;
    _window->SetTargetQ(Windowed(display), "");
    _window->SetTargetQ(std::nullopt, "");
  }
  ASSERT_TRUE(_delegate.WaitFor(TargetReport(std::nullopt)));
  Flush();
  EXPECT_EQ(_delegate.TargetReports(), (std::vector<std::string>{TargetReport(std::nullopt)}));
  EXPECT_FALSE(_probe->IsViewable(_topLevel));
  // It was shown (and so placed) before it was hidden.
  EXPECT_EQ(TopLevelGeometryQ(), (ScreenRect{160, 90, 960, 540}));
}

TEST_F(VideoMonitorWindowTest, DestructionDoesNotWaitForABusyMainQueue) {
  MakeWindow();
  Display display = ListDisplays().at(0);
  MainQueueBlocker blocker;
  _window->SetTargetQ(Windowed(display), "");
  auto destroyed = std::async(std::launch::async, [&] { _window.reset(); });
  bool returned = destroyed.wait_for(5s) == std::future_status::ready;
  blocker.Release();
  destroyed.wait();
  EXPECT_TRUE(returned);
  // The application still queued runs and reaches nobody.
  Flush();
  EXPECT_TRUE(_delegate.Reports().empty());
}

// The hub lets the window go on a thread of its own while the main queue goes on running: the
// window's event source must never reach a window that is gone, not even from the middle of an
// iteration of the queue that began before the window went.
TEST_F(VideoMonitorWindowTest, GoesSafelyWhileTheMainQueueIteratesOverIt) {
  std::atomic<bool> isDone{false};
  std::atomic<int> inFlight{0};
  // Keeps the main queue iterating, so that it is often inside the window's event source.
  std::thread spinner([&] {
    while (!isDone) {
      if (inFlight > 50) {
        std::this_thread::yield();
        continue;
      }
      ++inFlight;
      PostToMainQueue([&] { --inFlight; });
    }
  });
  for (int i = 0; i < 300; ++i) {
    MakeWindow();
    _window.reset();
  }
  isDone = true;
  spinner.join();
  Flush();
  EXPECT_TRUE(_delegate.Reports().empty());
}

// With a window manager that supports it, full screen is the manager's own state.
class VideoMonitorWindowManagedTest : public VideoMonitorWindowTest {
 protected:
  void SetUp() override {
    VideoMonitorWindowTest::SetUp();
    if (IsSkipped()) return;
    if (!Testing::IsToolAvailable("openbox")) GTEST_SKIP() << "openbox is needed";
    _windowManager = std::make_unique<Testing::SpawnedProcess>(
        std::vector<std::string>{"openbox", "--sm-disable"},
        std::vector<std::string>{"DISPLAY=" + _xvfb.Display()});
    ASSERT_TRUE(Testing::WaitUntil(
        [&] { return _probe->HasProperty(_probe->Root(), "_NET_SUPPORTING_WM_CHECK"); }, 10000));
  }
  void TearDown() override {
    _window.reset();
    _windowManager.reset();
  }

  std::unique_ptr<Testing::SpawnedProcess> _windowManager;
};

TEST_F(VideoMonitorWindowManagedTest, FullScreenIsTheManagersStateAndTheUserMayLeaveIt) {
  MakeWindow();
  Display display = ListDisplays().at(0);

  _window->SetTargetQ(FullScreen(display), "");
  ASSERT_TRUE(_delegate.WaitFor(TargetReport(FullScreen(display))));
  std::vector<std::string> states = _probe->ReadAtomListProperty(_topLevel, "_NET_WM_STATE");
  EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_FULLSCREEN"), states.end());
  EXPECT_EQ(TopLevelGeometryQ(), (ScreenRect{0, 0, 1280, 720}));
  EXPECT_FALSE(_probe->HasProperty(_topLevel, "_MOTIF_WM_HINTS"));

  // The user leaves full screen by hand: reported as a window on that display.
  _probe->RequestFullScreen(_topLevel, false);
  ASSERT_TRUE(_delegate.WaitFor(UsersTargetReport(Windowed(display))));
  EXPECT_TRUE(AreVideoMonitorTargetQsEqual(_window->MakeTargetQ(), Windowed(display)));

  _window->SetTargetQ(std::nullopt, "");
  ASSERT_TRUE(_delegate.WaitFor(TargetReport(std::nullopt)));
  EXPECT_FALSE(_probe->IsViewable(_topLevel));
}

}  // namespace
}  // namespace Tamsel
