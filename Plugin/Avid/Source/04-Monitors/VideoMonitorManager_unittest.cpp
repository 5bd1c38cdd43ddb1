/*
 * Drives the video monitor manager with no real window or hub, and checks the target comparison
 * and text helpers on their own. Inputs go in through the manager's setters; the manager compares
 * the target it works out with the one the fake window says it shows, and its requests pile up in
 * the fake. In the other direction, a test plays the window by calling the captured window
 * delegate, and the manager's reports arrive as strings in the recording hub. Later tests close
 * this circle: the hub hands settings back, and a small main queue applies the requests. What the
 * fake window shows has to be set before an input or report is sent, because the manager reads it
 * during the call.
 */
#include "04-Monitors/VideoMonitorManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "04-Monitors/NativeScreen-Linux.h"

namespace Tamsel {
namespace {

// Displays of no server: "10" (the first, primary) and "20".
class Screens {
 public:
  Display A() const { return Display(_a.get()); }
  Display B() const { return Display(_b.get()); }
  std::vector<Display> Both() const { return {A(), B()}; }

 private:
  // The last argument comes back as the display's uid in text form: 10 gives "10". The screens are
  // owned here, and A() and B() pass on only a raw pointer.
  std::shared_ptr<NativeScreen> _a = std::make_shared<NativeScreen>(nullptr, "HDMI-1", 0x101, 10);
  std::shared_ptr<NativeScreen> _b = std::make_shared<NativeScreen>(nullptr, "DP-1", 0x102, 20);
};

// The second member is the full screen flag, so the two helpers differ in nothing else.
VideoMonitorTarget Windowed(Display display) { return VideoMonitorTarget{std::move(display), false}; }
VideoMonitorTarget FullScreen(Display display) { return VideoMonitorTarget{std::move(display), true}; }

TEST(VideoMonitorTargetTest, EqualityTextAndSettingsForm) {
  Screens screens;
  // Has the uid of screen A but another name and another third argument, so the equality below
  // shows that neither of those counts.
  auto renamedA = std::make_shared<NativeScreen>(nullptr, "another name", 0x103, 10);
  std::optional<VideoMonitorTarget> none;

  EXPECT_TRUE(AreVideoMonitorTargetQsEqual(none, none));
  EXPECT_FALSE(AreVideoMonitorTargetQsEqual(none, FullScreen(screens.A())));
  EXPECT_FALSE(AreVideoMonitorTargetQsEqual(FullScreen(screens.A()), none));
  EXPECT_FALSE(AreVideoMonitorTargetQsEqual(FullScreen(screens.A()), Windowed(screens.A())));
  EXPECT_FALSE(AreVideoMonitorTargetQsEqual(FullScreen(screens.A()), FullScreen(screens.B())));
  // Names take no part.
  EXPECT_TRUE(AreVideoMonitorTargetQsEqual(FullScreen(screens.A()), FullScreen(Display(renamedA.get()))));

  EXPECT_EQ(DebugDescVideoMonitorTarget(FullScreen(screens.A())), "{display UID: 10, full screen: true}");
  EXPECT_EQ(DebugDescVideoMonitorTargetQ(Windowed(screens.B())), "{display UID: 20, full screen: false}");
  EXPECT_EQ(DebugDescVideoMonitorTargetQ(none), "-");

  EXPECT_EQ(Make_ConfigDisplayUid_From_VideoMonitorTargetQ(none), "-");
  EXPECT_EQ(Make_ConfigDisplayUid_From_VideoMonitorTargetQ(FullScreen(screens.B())), "20");
  // The windowed form drops the display: B gives "window" here, while full screen on B gives "20".
  EXPECT_EQ(Make_ConfigDisplayUid_From_VideoMonitorTargetQ(Windowed(screens.B())), "window");
}

// A window that records the requests and shows whatever the test says it shows.
class FakeWindow : public VideoMonitorWindow {
 public:
  struct Request {
    std::optional<VideoMonitorTarget> targetQ;
    std::string frameText;
  };

  VideoMonitorWindowHandle GetHandle() override { return {0x2a}; }
  // The manager asks this at every target update. SetTargetQ leaves the value alone, so a request
  // counts as carried out only once a test sets shownTargetQ itself.
  std::optional<VideoMonitorTarget> MakeTargetQ() override { return shownTargetQ; }
  void SetTargetQ(std::optional<VideoMonitorTarget> targetQ, const std::string& frameText) override {
    requests.push_back({std::move(targetQ), frameText});
  }

  std::optional<VideoMonitorTarget> shownTargetQ;
  std::vector<Request> requests;
};

// Records the reports as the hub receives them.
class RecordingHub : public VideoMonitorManagerDelegate {
 public:
  void VideoMonitorManager_HandleConfigDisplayUidPotentiallyChanged(std::string uid) override {
    // Recorded before the callback runs, so that reports caused by the callback's answer would
    // come after this one.
    reports.push_back("uid " + uid);
    // Calling an empty std::function throws, and most tests install no callback.
    if (onUidReport) onUidReport(uid);
  }
  void VideoMonitorManager_UpdateConfigVideoMonitorWindowFrameQe(std::string frameText) override {
    reports.push_back("frame " + frameText);
  }
  void VideoMonitorManager_HandleVideoMonitorWindowAppeared() override { reports.push_back("appeared"); }

  std::vector<std::string> reports;
  std::function<void(const std::string&)> onUidReport;
};

// A manager on a fake window, reporting to a recording hub.
struct ManagerOnFakeWindow {
  ManagerOnFakeWindow() {
    // The factory runs inside the manager's constructor, so window and windowDelegate are set
    // before this constructor ends. The manager owns the fake; the raw pointer kept here is valid
    // only while the manager lives.
    manager = CreateVideoMonitorManagerUp(&hub, [this](VideoMonitorWindowDelegate* delegate) {
      auto fakeWindow = std::make_unique<FakeWindow>();
      window = fakeWindow.get();
      windowDelegate = delegate;
      return fakeWindow;
    });
  }

  // Declared before the manager and therefore destroyed after it, since the delegate must outlive
  // the manager.
  RecordingHub hub;
  FakeWindow* window = nullptr;
  VideoMonitorWindowDelegate* windowDelegate = nullptr;
  std::unique_ptr<VideoMonitorManager> manager;
};

class VideoMonitorManagerTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initializers below read its fields, and members are
  // initialized in order of declaration.
  ManagerOnFakeWindow _subject;
  RecordingHub& _hub = _subject.hub;
  FakeWindow* _window = _subject.window;
  VideoMonitorWindowDelegate* _windowDelegate = _subject.windowDelegate;
  std::unique_ptr<VideoMonitorManager>& _manager = _subject.manager;
  Screens _screens;
};

TEST_F(VideoMonitorManagerTest, MakesTheWindowHiddenAndHandsOutItsHandle) {
  ASSERT_NE(_window, nullptr);
  EXPECT_TRUE(_window->requests.empty());
  EXPECT_EQ(_manager->GetWindowHandle().contentViewId, 0x2au);
}

TEST_F(VideoMonitorManagerTest, TargetUpdates) {
  // Used as an expected request, this gives an outer optional that holds an empty target, meaning
  // a request to hide. A plain std::nullopt leaves the outer optional empty, meaning no request at
  // all.
  std::optional<VideoMonitorTarget> hidden;
  struct Case {
    const char* what;
    bool pluginEnabled;
    std::vector<Display> displays;
    std::string hostUid;
    std::string configUid;
    std::optional<VideoMonitorTarget> shownTargetQ;
    // None: no request; otherwise the requested target.
    std::optional<std::optional<VideoMonitorTarget>> expectedRequestQ;
  } cases[] = {
      {"video disabled, nothing shown", false, _screens.Both(), "10", "20", hidden, std::nullopt},
      {"video disabled hides", false, _screens.Both(), "10", "20", FullScreen(_screens.B()), hidden},
      {"project window not found", true, _screens.Both(), "-", "20", FullScreen(_screens.B()), hidden},
      {"project window on no listed display", true, _screens.Both(), "99", "20", hidden, std::nullopt},
      {"monitor off", true, _screens.Both(), "10", "-", Windowed(_screens.A()), hidden},
      {"window, not shown yet: first display", true, _screens.Both(), "20", "window", hidden,
       Windowed(_screens.A())},
      {"window stays where the user dragged it", true, _screens.Both(), "10", "window",
       Windowed(_screens.B()), std::nullopt},
      {"window leaves full screen", true, _screens.Both(), "10", "window", FullScreen(_screens.B()),
       Windowed(_screens.B())},
      {"the project window's display: a window", true, _screens.Both(), "10", "10", hidden,
       Windowed(_screens.A())},
      {"another display: full screen", true, _screens.Both(), "10", "20", hidden, FullScreen(_screens.B())},
      {"the project window moved onto it: a window there", true, _screens.Both(), "20", "20",
       FullScreen(_screens.B()), Windowed(_screens.B())},
      {"the project window moved away: full screen", true, _screens.Both(), "10", "20",
       Windowed(_screens.B()), FullScreen(_screens.B())},
      {"a window on the project window's display is put back there", true, _screens.Both(), "10", "10",
       Windowed(_screens.A()), Windowed(_screens.A())},
      {"an unplugged display", true, _screens.Both(), "10", "30", FullScreen(_screens.B()), hidden},
      {"no displays: a window stays", true, {}, "10", "window", Windowed(_screens.B()), std::nullopt},
      {"no displays: a full screen goes", true, {}, "10", "10", FullScreen(_screens.A()), hidden},
      {"no displays, nothing shown", true, {}, "10", "window", hidden, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerOnFakeWindow subject;
    FakeWindow& window = *subject.window;
    VideoMonitorManager& manager = *subject.manager;
    // Set ahead of the inputs because each update compares against it.
    window.shownTargetQ = c.shownTargetQ;
    manager.SetDisplays(c.displays);
    manager.HandleHostWindowDisplayUidPotentiallyChanged(c.hostUid);
    manager.HandlePluginEnabledFlagPotentiallyChanged(c.pluginEnabled);
    manager.SetConfigWindowFrameQe("{{1,2},{300,200}}");
    // The setup can cause requests of its own. With B shown in full screen and the setting still
    // off, SetDisplays already asks for a hide. Only the answer to the next call is to be judged.
    window.requests.clear();

    // This setter updates even when the uid is unchanged, so the "monitor off" case gets its hide
    // although "-" is also the initial value. For the unplugged display, "30" is not in the list
    // and is repaired to "-", which hides. With an empty list "10" is kept, but no display can be
    // found for it, so the full screen goes as well.
    manager.SetConfigDisplayUid(c.configUid);

    if (!c.expectedRequestQ) {
      // The message is evaluated only when the check fails, that is when a request exists, so
      // indexing element 0 is valid there.
      EXPECT_TRUE(window.requests.empty()) << DebugDescVideoMonitorTargetQ(window.requests[0].targetQ);
      continue;
    }
    // A fatal check, because the lines below index element 0. A failure ends the whole test,
    // including the remaining cases.
    ASSERT_EQ(window.requests.size(), 1u);
    EXPECT_TRUE(AreVideoMonitorTargetQsEqual(window.requests[0].targetQ, *c.expectedRequestQ))
        << DebugDescVideoMonitorTargetQ(window.requests[0].targetQ);
    EXPECT_EQ(window.requests[0].frameText, "{{1,2},{300,200}}");
  }
}

TEST_F(VideoMonitorManagerTest, OnlyChangedInputsUpdate) {
  _manager->SetDisplays(_screens.Both());
  _manager->HandleHostWindowDisplayUidPotentiallyChanged("10");
  // With video off the target is empty, and the window shows nothing either, so the three calls
  // find no difference to request.
  _manager->SetConfigDisplayUid("20");
  EXPECT_TRUE(_window->requests.empty());  // video not enabled yet

  _manager->HandlePluginEnabledFlagPotentiallyChanged(true);
  ASSERT_EQ(_window->requests.size(), 1u);
  // Plays the window carrying out the request. Without it the disable further down would compare
  // hidden with hidden and send nothing.
  _window->shownTargetQ = FullScreen(_screens.B());
  // The same flag, the same host display, and a frame text: nothing is asked of the window.
  _manager->HandlePluginEnabledFlagPotentiallyChanged(true);
  _manager->HandleHostWindowDisplayUidPotentiallyChanged("10");
  _manager->SetConfigWindowFrameQe("{{0,0},{640,360}}");
  EXPECT_EQ(_window->requests.size(), 1u);

  _manager->HandlePluginEnabledFlagPotentiallyChanged(false);
  ASSERT_EQ(_window->requests.size(), 2u);
  EXPECT_FALSE(_window->requests[1].targetQ);
  // The frame text stored earlier without a request travels with the next one, even though that
  // one is a hide.
  EXPECT_EQ(_window->requests[1].frameText, "{{0,0},{640,360}}");
}

TEST_F(VideoMonitorManagerTest, ReportsTheSettingsFormEveryTimeAndEachAppearanceOnce) {
  // Six reports give eight entries: each sends its uid, and "appeared" follows only where the
  // previous report had no target, which is the first and the last. The repeated hide still sends
  // "uid -", since hides on this path count as the user's choice.
  _windowDelegate->VideoMonitorWindow_HandleTargetQChanged(FullScreen(_screens.B()));
  _windowDelegate->VideoMonitorWindow_HandleTargetQChanged(FullScreen(_screens.B()));
  _windowDelegate->VideoMonitorWindow_HandleTargetQChanged(Windowed(_screens.B()));
  _windowDelegate->VideoMonitorWindow_HandleTargetQChanged(std::nullopt);
  _windowDelegate->VideoMonitorWindow_HandleTargetQChanged(std::nullopt);
  _windowDelegate->VideoMonitorWindow_HandleTargetQChanged(Windowed(_screens.A()));
  EXPECT_EQ(_hub.reports, (std::vector<std::string>{"uid 20", "appeared", "uid 20", "uid window", "uid -",
                                                    "uid -", "uid window", "appeared"}));
}

TEST_F(VideoMonitorManagerTest, FrameReportsReachTheHubAndTheNextRequest) {
  _manager->SetDisplays(_screens.Both());
  _manager->HandleHostWindowDisplayUidPotentiallyChanged("10");
  _manager->SetConfigDisplayUid("window");
  // Arrives while video is still off, so the manager can only store the text and pass it on.
  // Enabling video then makes the first request, which carries it.
  _windowDelegate->VideoMonitorWindow_UpdateConfigVideoMonitorWindowFrameQe("{{5,6},{700,400}}");
  _manager->HandlePluginEnabledFlagPotentiallyChanged(true);

  EXPECT_EQ(_hub.reports, (std::vector<std::string>{"frame {{5,6},{700,400}}"}));
  ASSERT_EQ(_window->requests.size(), 1u);
  EXPECT_EQ(_window->requests[0].frameText, "{{5,6},{700,400}}");
}

TEST_F(VideoMonitorManagerTest, TheHubMayAnswerAReportWithANewSetting) {
  _manager->SetDisplays(_screens.Both());
  _manager->HandleHostWindowDisplayUidPotentiallyChanged("10");
  _manager->HandlePluginEnabledFlagPotentiallyChanged(true);
  _manager->SetConfigDisplayUid("20");
  ASSERT_EQ(_window->requests.size(), 1u);
  // The user left full screen by hand; the hub stores "window" and hands it back at once, on the
  // reporting thread.
  _hub.onUidReport = [&](const std::string& uid) { _manager->SetConfigDisplayUid(uid); };
  // Must precede the report, because the hub's answer makes the manager ask what is shown.
  // "window" then resolves to a window on B, which matches. If nothing were shown, it would
  // resolve to the first display, A, and cause a second request.
  _window->shownTargetQ = Windowed(_screens.B());
  _windowDelegate->VideoMonitorWindow_HandleTargetQChanged(Windowed(_screens.B()));

  // "appeared" comes last because the manager sends it after the uid call, and so after the hub's
  // nested answer, has returned.
  EXPECT_EQ(_hub.reports, (std::vector<std::string>{"uid window", "appeared"}));
  EXPECT_EQ(_window->requests.size(), 1u);  // the window stays as it is
}

// The manager between a hub that stores the reported setting and hands a changed one back, as the
// real hub does, and a window that reaches the latest request when the main queue runs.
struct ManagerBetweenHubAndWindow : ManagerOnFakeWindow {
  ManagerBetweenHubAndWindow() {
    hub.onUidReport = [this](const std::string& uid) {
      // A report that confirms the current setting ends here; only a different one is stored and
      // handed back.
      if (uid == setting) return;
      setting = uid;
      manager->SetConfigDisplayUid(uid);
    };
  }
  // The path of a setting changed by the user: it reaches the manager directly, with no report
  // from the window.
  void SetSetting(const std::string& uid) {
    setting = uid;
    manager->SetConfigDisplayUid(uid);
  }
  void RunMainQueue() {
    // Loops because a report can lead the hub to change the setting, which may cause a new
    // request.
    while (!window->requests.empty()) {
      // Only the newest request is applied; older ones are dropped. The target is copied out since
      // the next line destroys the requests.
      std::optional<VideoMonitorTarget> targetQ = window->requests.back().targetQ;
      // Cleared before the report goes out, so that a request made in answer to it survives for
      // the next round.
      window->requests.clear();
      window->shownTargetQ = targetQ;
      windowDelegate->VideoMonitorWindow_HandleNewTargetQApplicationCompleted(targetQ);
    }
  }
  // The user closes the window.
  void CloseWindow() {
    // Emptied before the report: the hub answers with "-", and the manager would otherwise still
    // see a shown target and request a hide.
    window->shownTargetQ.reset();
    windowDelegate->VideoMonitorWindow_HandleTargetQChanged(std::nullopt);
  }

  std::string setting = "-";
};

TEST_F(VideoMonitorManagerTest, OnlyTheUsersOwnChoicesTurnTheMonitorOff) {
  using Step = std::function<void(ManagerBetweenHubAndWindow&)>;
  auto enableVideo = [](bool enabled) {
    // Captured by value, because the parameter is gone by the time the returned step runs.
    return [enabled](ManagerBetweenHubAndWindow& subject) {
      subject.manager->HandlePluginEnabledFlagPotentiallyChanged(enabled);
    };
  };
  auto locateProjectWindow = [](const char* uid) {
    return [uid](ManagerBetweenHubAndWindow& subject) {
      subject.manager->HandleHostWindowDisplayUidPotentiallyChanged(uid);
    };
  };
  // Switching video off and on again is what brings back a monitor hidden by the inputs. After the
  // user's own choice the setting is "-", so neither half causes a request.
  Step disableAndEnableVideo = [&](ManagerBetweenHubAndWindow& subject) {
    enableVideo(false)(subject);
    subject.RunMainQueue();
    enableVideo(true)(subject);
  };
  struct Case {
    const char* what;
    Step hide;
    Step undo;
    std::string expectedSetting;
    std::optional<VideoMonitorTarget> expectedTargetQ;
  } cases[] = {
      {"the editor disables the plug-in's video", enableVideo(false), enableVideo(true), "20",
       FullScreen(_screens.B())},
      {"the project window is lost", locateProjectWindow("-"), locateProjectWindow("10"), "20",
       FullScreen(_screens.B())},
      {"the project window's display goes away",
       [&](ManagerBetweenHubAndWindow& subject) { subject.manager->SetDisplays({_screens.B()}); },
       [&](ManagerBetweenHubAndWindow& subject) { subject.manager->SetDisplays(_screens.Both()); }, "20",
       FullScreen(_screens.B())},
      {"the user turns the monitor off", [](ManagerBetweenHubAndWindow& subject) { subject.SetSetting("-"); },
       disableAndEnableVideo, "-", std::nullopt},
      {"the user closes the window", [](ManagerBetweenHubAndWindow& subject) { subject.CloseWindow(); },
       disableAndEnableVideo, "-", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerBetweenHubAndWindow subject;
    subject.manager->SetDisplays(_screens.Both());
    subject.SetSetting("20");
    subject.manager->HandleHostWindowDisplayUidPotentiallyChanged("10");
    // The first call that can yield a target, as displays, setting and project window are already
    // known: the window is on "10", the setting is "20", hence full screen on B.
    subject.manager->HandlePluginEnabledFlagPotentiallyChanged(true);
    subject.RunMainQueue();
    ASSERT_TRUE(AreVideoMonitorTargetQsEqual(subject.window->shownTargetQ, FullScreen(_screens.B())));

    c.hide(subject);
    // A hide requested by the manager is reported as a completed application, which sends no uid
    // to the hub. The setting therefore stays "20"; were "-" sent, the hub would store it and the
    // undo step could not restore the monitor.
    subject.RunMainQueue();
    EXPECT_FALSE(subject.window->shownTargetQ);
    // The manager keeps the uids it was given and repairs them anew at each update. When display
    // "10" returns to the list, the project window counts as located again without being reported
    // a second time.
    c.undo(subject);
    subject.RunMainQueue();

    EXPECT_EQ(subject.setting, c.expectedSetting);
    EXPECT_TRUE(AreVideoMonitorTargetQsEqual(subject.window->shownTargetQ, c.expectedTargetQ))
        << DebugDescVideoMonitorTargetQ(subject.window->shownTargetQ);
    // Each time the monitor comes back, the pipeline repaints.
    size_t appearances = std::count(subject.hub.reports.begin(), subject.hub.reports.end(), "appeared");
    // One appearance comes from the setup, and a second from the undo step where the monitor
    // returns.
    EXPECT_EQ(appearances, c.expectedTargetQ ? 2u : 1u);
  }
}

}  // namespace
}  // namespace Tamsel
