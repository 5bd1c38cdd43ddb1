// The application-focus watcher under an Xvfb of the test's own, where the test plays the window
// manager by setting the root window's active-window property.
#include "06-Common/AppFocusWatcher.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "01-Base1/MainQueue.h"
#include "Support/DesktopServices.h"
#include "Support/LogCapture.h"

namespace Tamsel::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RecordingAppFocusWatcherDelegate final : public AppFocusWatcherDelegate {
 public:
  void AppFocusWatcher_HandleAppActiveChanged(bool isActive) override {
    EXPECT_TRUE(IsOnMainQueue());
    std::lock_guard lock(_mutex);
    _reports.push_back(isActive);
  }

  std::vector<bool> Reports() {
    std::lock_guard lock(_mutex);
    return _reports;
  }
  bool WaitForReportCount(size_t count) {
    return WaitUntil([&] { return Reports().size() >= count; });
  }

 private:
  std::mutex _mutex;
  std::vector<bool> _reports;
};

// The window manager's part, on a connection of the test's own.
class FakeWindowManager {
 public:
  explicit FakeWindowManager(const std::string& display) : _connection(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(_connection)) return;
    _root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
    _activeWindowAtom = InternAtom("_NET_ACTIVE_WINDOW");
    _wmPidAtom = InternAtom("_NET_WM_PID");
  }
  ~FakeWindowManager() { xcb_disconnect(_connection); }
  FakeWindowManager(const FakeWindowManager&) = delete;
  FakeWindowManager& operator=(const FakeWindowManager&) = delete;

  bool IsConnected() { return !xcb_connection_has_error(_connection); }

  // A top-level window that names `pidQ` as its owner, or nobody.
  xcb_window_t CreateWindow(std::optional<uint32_t> pidQ) {
    xcb_window_t window = xcb_generate_id(_connection);
    xcb_create_window(_connection, XCB_COPY_FROM_PARENT, window, _root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (pidQ) {
      xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, window, _wmPidAtom, XCB_ATOM_CARDINAL, 32, 1, &*pidQ);
    }
    xcb_flush(_connection);
    return window;
  }
  void DestroyWindow(xcb_window_t window) {
    xcb_destroy_window(_connection, window);
    xcb_flush(_connection);
  }
  void SetActiveWindow(xcb_window_t window) {
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, _root, _activeWindowAtom, XCB_ATOM_WINDOW, 32, 1,
                        &window);
    // Round trip: the change has reached the server before the test goes on.
    free(xcb_get_input_focus_reply(_connection, xcb_get_input_focus(_connection), nullptr));
  }

 private:
  xcb_atom_t InternAtom(const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(_connection, xcb_intern_atom(_connection, 0, std::strlen(name), name), nullptr);
    xcb_atom_t atom = reply ? reply->atom : 0;
    free(reply);
    return atom;
  }

  xcb_connection_t* _connection;
  xcb_window_t _root = 0;
  xcb_atom_t _activeWindowAtom = 0;
  xcb_atom_t _wmPidAtom = 0;
};

class AppFocusWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { mainQueue = CreateMainQueueUp(); }
  void TearDown() override {
    watcher.reset();
    mainQueue.reset();
  }

  RecordingAppFocusWatcherDelegate delegate;
  std::unique_ptr<MainQueue> mainQueue;
  std::unique_ptr<AppFocusWatcher> watcher;
};

TEST_F(AppFocusWatcherTest, ReportsWhenAWindowOfThisProcessBecomesOrStopsBeingActive) {
  if (!IsToolAvailable("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XvfbServer xvfb;
  ASSERT_TRUE(xvfb.IsRunning()) << "Xvfb did not start";
  FakeWindowManager windowManager(xvfb.Display());
  ASSERT_TRUE(windowManager.IsConnected());
  const auto ourPid = static_cast<uint32_t>(::getpid());
  const xcb_window_t ours = windowManager.CreateWindow(ourPid);
  const xcb_window_t ourDialog = windowManager.CreateWindow(ourPid);
  const xcb_window_t theirs = windowManager.CreateWindow(ourPid + 1);
  const xcb_window_t unnamed = windowManager.CreateWindow(std::nullopt);
  const xcb_window_t gone = windowManager.CreateWindow(ourPid);
  windowManager.DestroyWindow(gone);

  // The state when the watcher starts is known, not reported.
  windowManager.SetActiveWindow(ours);
  watcher = CreateAppFocusWatcherUp(&delegate, xvfb.Display());
  ASSERT_TRUE(WaitUntil([&] { return watcher->IsAppActive(); }));

  // Every change of the active window between ours and not ours, one at a time.
  const xcb_window_t steps[] = {theirs, ourDialog, unnamed, ours, gone, ours, XCB_WINDOW_NONE};
  for (size_t index = 0; index < std::size(steps); ++index) {
    windowManager.SetActiveWindow(steps[index]);
    ASSERT_TRUE(delegate.WaitForReportCount(index + 1)) << "step " << index;
  }
  EXPECT_THAT(delegate.Reports(), ElementsAre(false, true, false, true, false, true, false));
  EXPECT_FALSE(watcher->IsAppActive());

  watcher.reset();
  windowManager.SetActiveWindow(ours);
  // Everything the main queue had to do, the watcher's release included, is done.
  ASSERT_TRUE(RunOnMainQueueAndWait([] {}));
  EXPECT_EQ(delegate.Reports().size(), std::size(steps));
}

TEST_F(AppFocusWatcherTest, StartsWithoutADisplayAndReportsNothing) {
  LogCapture log;
  // A display number that no server on this machine has.
  watcher = CreateAppFocusWatcherUp(&delegate, ":65001");
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("no display, application focus is not watched"); }));

  EXPECT_FALSE(watcher->IsAppActive());
  EXPECT_THAT(delegate.Reports(), IsEmpty());
}

}  // namespace
}  // namespace Tamsel::Testing
