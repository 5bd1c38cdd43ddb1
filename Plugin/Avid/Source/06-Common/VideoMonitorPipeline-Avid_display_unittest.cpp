// The video monitor as the user sees it: the window under an X server of the test's own, the
// pipeline drawing into it with OpenGL, and the screen read back.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "01-Base1/MainQueue.h"
#include "01-Base1/XcbReply-Linux.h"
#include "04-Monitors/MonitorsTestSupport.h"
#include "04-Monitors/VideoMonitorWindow.h"
#include "06-Common/VideoMonitorPipeline-Avid.h"
#include "06-Common/XlibTestSupport-Linux.h"
#include "Settings/GstreamerSupport.h"
#include "Support/DesktopServices.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using namespace std::chrono_literals;

// A picture in four flat quadrants, as 0x00RRGGBB: red, green / blue, white.
constexpr uint32_t kQuadrantColours[2][2] = {{0xFF0000, 0x00FF00}, {0x0000FF, 0xFFFFFF}};

VideoFrame MakeQuadrantPicture() {
  VideoFrameBufferSp buffer = ProvideVideoFrameBufferSp();
  buffer->Set2(size_t{4} * 1920 * 1080, {1920, 1080});
  auto* bytes = reinterpret_cast<uint8_t*>(buffer->GetMutableBytes());
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      uint32_t colour = kQuadrantColours[y / 540][x / 960];
      uint8_t* pixel = bytes + (size_t{1920} * y + x) * 4;
      pixel[0] = colour & 0xFF;          // blue
      pixel[1] = (colour >> 8) & 0xFF;   // green
      pixel[2] = (colour >> 16) & 0xFF;  // red
      pixel[3] = 0xFF;
    }
  }
  return VideoFrame(VideoFrameKind::Sendro, BufferedVideoFrame(std::move(buffer)));
}

bool IsNear(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8) {
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 16) return false;
  }
  return true;
}

class ReportingWindow : public VideoMonitorWindowDelegate {
 public:
  void VideoMonitorWindow_HandleTargetQChanged(const std::optional<VideoMonitorTarget>& targetQ) override {
    Store(targetQ);
  }
  void VideoMonitorWindow_HandleNewTargetQApplicationCompleted(
      const std::optional<VideoMonitorTarget>& targetQ) override {
    Store(targetQ);
  }
  void VideoMonitorWindow_UpdateConfigVideoMonitorWindowFrameQe(std::string) override {}
  bool WaitFor(const VideoMonitorTarget& target) {
    return Testing::WaitUntil([&] {
      std::lock_guard lock(_mutex);
      return _lastTarget == DebugDescVideoMonitorTarget(target);
    }, 10000);
  }

 private:
  void Store(const std::optional<VideoMonitorTarget>& targetQ) {
    std::lock_guard lock(_mutex);
    _lastTarget = DebugDescVideoMonitorTargetQ(targetQ);
  }

  std::mutex _mutex;
  std::string _lastTarget;
};

class WindowHandleSource : public VideoMonitorPipelineDelegate {
 public:
  explicit WindowHandleSource(VideoMonitorWindow& window) : _window(window) {}
  void VideoMonitorPipeline_HandleError(std::string) override {}
  VideoMonitorWindowHandle VideoMonitorPipeline_GetVideoMonitorWindowHandle() override {
    return _window.GetHandle();
  }

 private:
  VideoMonitorWindow& _window;
};

class VideoMonitorDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Testing::IsToolAvailable("Xvfb")) GTEST_SKIP() << "Xvfb is needed";
    GstElementFactory* glSink = gst_element_factory_find("glimagesink");
    if (!glSink) GTEST_SKIP() << "glimagesink is needed (gstreamer1.0-gl)";
    gst_object_unref(glSink);
    ASSERT_TRUE(_xvfb.IsRunning());
    // The sink opens its own connection to the desktop's display.
    setenv("DISPLAY", _xvfb.Display().c_str(), 1);
    _probe = std::make_unique<Testing::X11Probe>(_xvfb.Display());
    _window = CreateVideoMonitorWindowUp(&_windowReports, _xvfb.Display().c_str());
    _handleSource = std::make_unique<WindowHandleSource>(*_window);
    _pipeline = CreateVideoMonitorPipelineUp(_handleSource.get());
  }
  void TearDown() override {
    // The view outlives the pipeline that draws into it.
    _pipeline.reset();
    _window.reset();
  }

  Display FirstDisplay() {
    _screenConnection = OpenX11ConnectionSpQ(_xvfb.Display().c_str());
    return Testing::ListDisplaysForTesting(_screenConnection).at(0);
  }

  // Pushes the picture on every tick (30 per second) until the screen shows its quadrants in `area`.
  bool TickUntilShownIn(const ScreenRect& area) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    int tick = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      _pipeline->PushVideoFrame(VideoFrame(_picture));
      _pipeline->HandleClockTick();
      std::this_thread::sleep_for(33ms);
      if (++tick % 6 == 0 && ShowsQuadrants(area)) return true;
    }
    return false;
  }

  bool ShowsQuadrants(const ScreenRect& area) {
    for (int row = 0; row < 2; ++row) {
      for (int column = 0; column < 2; ++column) {
        ScreenRect pixel{area.x + area.width * (2 * column + 1) / 4, area.y + area.height * (2 * row + 1) / 4, 1, 1};
        std::vector<uint32_t> read = _probe->ReadRootPixels(pixel);
        if (read.size() != 1 || !IsNear(read[0], kQuadrantColours[row][column])) return false;
      }
    }
    return true;
  }

  std::unique_ptr<MainQueue> _mainQueue = CreateMainQueueUp();
  std::unique_ptr<GstreamerSupport> _gstreamerSupport = CreateGstreamerSupportUp();
  Testing::XvfbServer _xvfb{"1280x720x24"};
  std::unique_ptr<Testing::X11Probe> _probe;
  std::shared_ptr<X11Connection> _screenConnection;
  ReportingWindow _windowReports;
  std::unique_ptr<VideoMonitorWindow> _window;
  std::unique_ptr<WindowHandleSource> _handleSource;
  std::unique_ptr<VideoMonitorPipeline> _pipeline;
  VideoFrame _picture = MakeQuadrantPicture();
};

TEST_F(VideoMonitorDisplayTest, PicturesPushedOnTheTicksShowInTheWindowAndFullScreen) {
  Display display = FirstDisplay();
  _window->SetTargetQ(VideoMonitorTarget{display, false}, "");
  ASSERT_TRUE(_windowReports.WaitFor(VideoMonitorTarget{display, false}));
  _pipeline->Start();

  EXPECT_TRUE(TickUntilShownIn({160, 90, 960, 540}));

  _window->SetTargetQ(VideoMonitorTarget{display, true}, "");
  ASSERT_TRUE(_windowReports.WaitFor(VideoMonitorTarget{display, true}));
  EXPECT_TRUE(TickUntilShownIn({0, 0, 1280, 720}));

  _pipeline->Stop();
  RecycleVideoFrame(std::move(_picture));
}

// A view of the test's own that goes away as a view can when its client is killed: a top-level
// window on a connection of the test's, destroyed by the test.
class VanishingView {
 public:
  explicit VanishingView(const std::string& display) : _connection(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(_connection)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data;
    _window = xcb_generate_id(_connection);
    xcb_create_window(_connection, XCB_COPY_FROM_PARENT, _window, screen->root, 0, 0, 640, 360, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(_connection, _window);
    xcb_flush(_connection);
  }
  ~VanishingView() { xcb_disconnect(_connection); }

  VideoMonitorWindowHandle Handle() const { return {_window}; }
  // Whether the sink's own window sits in the view, so that it draws there.
  bool HoldsTheSinksWindow() {
    XcbReplyUp<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(_connection, xcb_query_tree(_connection, _window), nullptr));
    return tree && xcb_query_tree_children_length(tree.get()) > 0;
  }
  void Destroy() {
    xcb_destroy_window(_connection, _window);
    xcb_flush(_connection);
  }

 private:
  xcb_connection_t* _connection;
  xcb_window_t _window = XCB_NONE;
};

class FixedWindowHandleSource : public VideoMonitorPipelineDelegate {
 public:
  explicit FixedWindowHandleSource(VideoMonitorWindowHandle handle) : _handle(handle) {}
  void VideoMonitorPipeline_HandleError(std::string) override {}
  VideoMonitorWindowHandle VideoMonitorPipeline_GetVideoMonitorWindowHandle() override { return _handle; }

 private:
  VideoMonitorWindowHandle _handle;
};

// What a process that ran a scenario below ends with: 0 when it went as it should.
enum ViewLossOutcome : int {
  kAsItShould = 0,
  // 1 is Xlib's own exit when an X error ends the process.
  kNoXServer = 2,
  kSinkNeverDrew = 3,
  kNoXErrorLogged = 4,
  kHostHandlerNotCalled = 5,
  kStartedOnAViewThatIsNoWindow = 6,
};

// Shows pictures with the OpenGL sink in a view that the test destroys: before the start or once
// the sink draws into it. Runs in a process of its own (Xlib's error handler is the process's).
int ShowPicturesInAViewThatGoesAway(bool destroyedBeforeStart, bool hostHasAHandler) {
  Testing::XvfbServer xvfb{"640x480x24"};
  if (!xvfb.IsRunning()) return kNoXServer;
  // The sink connects to the desktop's display.
  setenv("DISPLAY", xvfb.Display().c_str(), 1);
  if (hostHasAHandler) Testing::SetCountingHostXErrorHandler();
  Testing::LogCapture log;
  auto gstreamerSupport = CreateGstreamerSupportUp();
  VanishingView view(xvfb.Display());
  FixedWindowHandleSource handleSource(view.Handle());
  VideoFrame picture = MakeQuadrantPicture();
  std::unique_ptr<VideoMonitorPipeline> pipeline;
  auto showPicturesFor = [&](std::chrono::milliseconds duration, const std::function<bool()>& until) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
      if (until()) return true;
      pipeline->PushVideoFrame(VideoFrame(picture));
      pipeline->HandleClockTick();
      std::this_thread::sleep_for(33ms);
    }
    return false;
  };
  int outcome = kAsItShould;
  if (destroyedBeforeStart) view.Destroy();
  pipeline = CreateVideoMonitorPipelineUp(&handleSource);
  pipeline->Start();
  if (destroyedBeforeStart) {
    Testing::WaitUntil([&] { return MakeVideoMonitorPipelineSnapshotForTesting(*pipeline).pendingStarts == 0; });
    if (MakeVideoMonitorPipelineSnapshotForTesting(*pipeline).hasPipeline) outcome = kStartedOnAViewThatIsNoWindow;
    showPicturesFor(1s, [] { return false; });
  } else if (!showPicturesFor(20s, [&] { return view.HoldsTheSinksWindow(); })) {
    outcome = kSinkNeverDrew;
  } else {
    showPicturesFor(300ms, [] { return false; });
    view.Destroy();
    showPicturesFor(1s, [] { return false; });
    // A slow drawer (the software one under AddressSanitizer) may reach the gone window later.
    showPicturesFor(10s, [&] {
      return log.Contains("X error ") && (!hostHasAHandler || Testing::GetHostXErrorCount() > 0);
    });
    if (!log.Contains("X error ")) outcome = kNoXErrorLogged;
    if (hostHasAHandler && Testing::GetHostXErrorCount() == 0) outcome = kHostHandlerNotCalled;
  }
  pipeline->Stop();
  pipeline.reset();
  RecycleVideoFrame(std::move(picture));
  return outcome;
}

// The editor's process outlives the monitor window's view: a view that is no window does not start
// the sink, and the X errors of a view that goes away while pictures show only fail requests. A
// handler that the host had set for X errors still gets them.
TEST(VideoMonitorSinkDeathTest, TheProcessOutlivesItsView) {
  if (!Testing::IsToolAvailable("Xvfb")) GTEST_SKIP() << "Xvfb is needed";
  {
    auto gstreamerSupport = CreateGstreamerSupportUp();
    GstElementFactory* glSink = gst_element_factory_find("glimagesink");
    if (!glSink) GTEST_SKIP() << "glimagesink is needed (gstreamer1.0-gl)";
    gst_object_unref(glSink);
  }
  struct Case {
    const char* what;
    bool destroyedBeforeStart;
    bool hostHasAHandler;
  } cases[] = {
      {"a view destroyed before the start", true, false},
      {"a view destroyed while pictures show", false, false},
      {"the same with a handler of the host's", false, true},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(std::exit(ShowPicturesInAViewThatGoesAway(c.destroyedBeforeStart, c.hostHasAHandler)),
                ::testing::ExitedWithCode(kAsItShould), "");
  }
}

}  // namespace
}  // namespace Tamsel
