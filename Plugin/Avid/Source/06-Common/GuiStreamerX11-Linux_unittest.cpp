// Screen capture on a real X server (Xvfb, started by the test). The test plays the editor: it
// shows the project window itself, painted with a known picture, and watches what the component
// makes of it.
#include "06-Common/GuiStreamerX11-Linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "01-Base1/MainQueue.h"
#include "01-Base1/XcbReply-Linux.h"
#include "02-Frame/VideoFrameBuffer.h"
#include "04-Monitors/Display-Avid-Linux.h"
#include "06-Common/GuiStreamer.h"
#include "06-Common/GuiStreamerFilter.h"
#include "Support/DesktopServices.h"
#include "Support/SanitizedBuild.h"

namespace Tamsel::GuiStreamer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kTopColour = 0x00C03020;     // R 0xC0, G 0x30, B 0x20
constexpr uint32_t kBottomColour = 0x002050D0;  // R 0x20, G 0x50, B 0xD0
constexpr uint32_t kOpaque = 0xFF000000u;

// The editor's side: windows of this process on the test's X server.
class EditorWindows {
 public:
  EditorWindows() : _connection(xcb_connect(nullptr, nullptr)) {
    _screen = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data;
    _netWmPid = Intern("_NET_WM_PID");
    _netWmName = Intern("_NET_WM_NAME");
    _utf8String = Intern("UTF8_STRING");
    _netWmWindowType = Intern("_NET_WM_WINDOW_TYPE");
    _dialogType = Intern("_NET_WM_WINDOW_TYPE_DIALOG");
  }
  ~EditorWindows() { xcb_disconnect(_connection); }

  bool IsConnected() const { return !xcb_connection_has_error(_connection); }

  // A window with the top half in kTopColour and the bottom half in kBottomColour, painted by the
  // server itself from its background, so it is complete whenever it is exposed or redirected.
  xcb_window_t Show(const std::string& title, int width, int height, bool map = true) {
    xcb_pixmap_t background = xcb_generate_id(_connection);
    xcb_create_pixmap(_connection, _screen->root_depth, background, _screen->root, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height));
    Fill(background, kTopColour, 0, 0, width, height / 2);
    Fill(background, kBottomColour, 0, height / 2, width, height - height / 2);
    xcb_window_t window = xcb_generate_id(_connection);
    xcb_create_window(_connection, XCB_COPY_FROM_PARENT, window, _screen->root, 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, _screen->root_visual,
                      XCB_CW_BACK_PIXMAP, &background);
    xcb_free_pixmap(_connection, background);
    uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, window, _netWmPid, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, window, _netWmName, _utf8String, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    if (map) xcb_map_window(_connection, window);
    Sync();
    return window;
  }

  void MakeModalDialogFor(xcb_window_t dialog, xcb_window_t owner) {
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, dialog, _netWmWindowType, XCB_ATOM_ATOM, 32, 1, &_dialogType);
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, dialog, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1,
                        &owner);
    Sync();
  }
  void Configure(xcb_window_t window, int x, int y, int width, int height) {
    const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(width),
                               static_cast<uint32_t>(height)};
    xcb_configure_window(_connection, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    Sync();
  }
  void Destroy(xcb_window_t window) {
    xcb_destroy_window(_connection, window);
    Sync();
  }
  void Hide(xcb_window_t window) {
    xcb_unmap_window(_connection, window);
    Sync();
  }

 private:
  xcb_atom_t Intern(const char* name) {
    XcbReplyUp<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        _connection, xcb_intern_atom(_connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_NONE;
  }
  void Fill(xcb_pixmap_t pixmap, uint32_t colour, int x, int y, int width, int height) {
    xcb_gcontext_t gc = xcb_generate_id(_connection);
    xcb_create_gc(_connection, gc, pixmap, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t rectangle{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(width),
                              static_cast<uint16_t>(height)};
    xcb_poly_fill_rectangle(_connection, pixmap, gc, 1, &rectangle);
    xcb_free_gc(_connection, gc);
  }
  void Sync() { std::free(xcb_get_input_focus_reply(_connection, xcb_get_input_focus(_connection), nullptr)); }

  xcb_connection_t* _connection;
  xcb_screen_t* _screen;
  xcb_atom_t _netWmPid;
  xcb_atom_t _netWmName;
  xcb_atom_t _utf8String;
  xcb_atom_t _netWmWindowType;
  xcb_atom_t _dialogType;
};

// The hub's side: reports as text, pictures counted with their arrival times; only the newest
// picture is kept, the others go back to the pool as the muxer's would.
class WatchingDelegate final : public InstanceDelegate {
 public:
  ~WatchingDelegate() override {
    if (!_lastFrame.IsEmpty()) _lastFrame.RecycleBufferIfLastUser();
  }

  void GuiStreamer_HandleError(ErrorKind errorKind, const std::string& message) override {
    Record("error " + std::to_string(static_cast<int>(errorKind)) + " \"" + message + "\"");
  }
  void GuiStreamer_HandleCaptureStarted() override { Record("started"); }
  void GuiStreamer_HandleCaptureStopped() override { Record("stopped"); }
  void GuiStreamer_HandleContentFilterUpdated() override { Record("filter updated"); }
  void GuiStreamer_HandleHostWindowDisplayUidPotentiallyChanged(const std::string& displayUid) override {
    Record("display " + displayUid);
  }
  void GuiStreamer_HandleVideoFrame(BufferedVideoFrame videoFrame) override {
    std::lock_guard lock(_mutex);
    if (!_lastFrame.IsEmpty()) _lastFrame.RecycleBufferIfLastUser();
    _lastFrame = std::move(videoFrame);
    _frameTimes.push_back(Clock::now());
    _changed.notify_all();
  }

  // Waits for a report that starts with `prefix` and answers it; empty after the time-out.
  std::string WaitForEvent(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(_mutex);
    std::string found;
    _changed.wait_for(lock, timeout, [&] {
      for (auto it = _events.begin(); it != _events.end(); ++it) {
        if (it->starts_with(prefix)) {
          found = *it;
          _events.erase(_events.begin(), it + 1);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(_mutex);
    return _events;
  }
  // Waits for a picture that arrives after the call and for which `condition` holds.
  bool WaitForFrame(const std::function<bool(const VideoFrameBuffer&)>& condition, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(_mutex);
    size_t seen = _frameTimes.size();
    return _changed.wait_for(lock, timeout, [&] {
      if (_frameTimes.size() == seen) return false;
      seen = _frameTimes.size();
      return condition(_lastFrame.GetBuffer());
    });
  }
  std::vector<Clock::time_point> FrameTimes() {
    std::lock_guard lock(_mutex);
    return _frameTimes;
  }

 private:
  void Record(std::string event) {
    std::lock_guard lock(_mutex);
    _events.push_back(std::move(event));
    _changed.notify_all();
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _events;
  BufferedVideoFrame _lastFrame;
  std::vector<Clock::time_point> _frameTimes;
};

uint32_t PixelAt(const VideoFrameBuffer& buffer, int x, int y) {
  uint32_t pixel;
  std::memcpy(&pixel, buffer.GetBytes() + (static_cast<size_t>(y) * 1920 + x) * 4, 4);
  return pixel;
}

// Opaque and within `tolerance` of `bgrx` in every colour: a scaled window may come out a level
// darker (libyuv's bilinear filter weighs with 7 bits).
bool IsColourNear(uint32_t pixel, uint32_t bgrx, int tolerance = 3) {
  if ((pixel >> 24) != 0xFF) return false;
  for (int shift = 0; shift < 24; shift += 8) {
    int difference = static_cast<int>((pixel >> shift) & 0xFF) - static_cast<int>((bgrx >> shift) & 0xFF);
    if (std::abs(difference) > tolerance) return false;
  }
  return true;
}

bool IsEveryPixelOpaque(const VideoFrameBuffer& buffer) {
  for (size_t offset = 3; offset < buffer.GetByteCount(); offset += 4) {
    if (static_cast<uint8_t>(buffer.GetBytes()[offset]) != 0xFF) return false;
  }
  return true;
}

// The bytes of System V shared memory mapped into this process: where the capture reads pictures.
size_t MappedSharedMemoryBytes() {
  std::ifstream maps("/proc/self/maps");
  size_t total = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/SYSV") == std::string::npos) continue;
    unsigned long start = 0;
    unsigned long end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2) total += end - start;
  }
  return total;
}

// How long the threads of this process waited, runnable, for a processor: the kernel's count,
// summed over every thread. A capture thread that waits for the processor cannot keep its rate,
// whatever its code does.
std::chrono::nanoseconds GetRunQueueWait() {
  int64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream schedstat(task.path() / "schedstat");
    int64_t running = 0;
    int64_t waiting = 0;
    if (schedstat >> running >> waiting) total += waiting;
  }
  return std::chrono::nanoseconds(total);
}

class GuiStreamerX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Testing::IsToolAvailable("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    _xvfb = std::make_unique<Testing::XvfbServer>();
    ASSERT_TRUE(_xvfb->IsRunning());
    const char* previous = std::getenv("DISPLAY");
    if (previous) _previousDisplay = previous;
    ::setenv("DISPLAY", _xvfb->Display().c_str(), 1);
    _mainQueue = CreateMainQueueUp();
    _editor = std::make_unique<EditorWindows>();
    ASSERT_TRUE(_editor->IsConnected());
  }
  void TearDown() override {
    _instance.reset();
    _editor.reset();
    _mainQueue.reset();
    if (_previousDisplay) {
      ::setenv("DISPLAY", _previousDisplay->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

  void CreateInstance() { _instance = CreateInstanceUp(&_delegate); }

  // Starts capture and waits until it runs.
  void StartCapture() {
    CreateInstance();
    MarkGridStart();
    _instance->StartStreamingIfNeeded();
    ASSERT_THAT(_delegate.WaitForEvent("display "), ::testing::StartsWith("display "));
    ASSERT_EQ(_delegate.WaitForEvent("started"), "started") << ::testing::PrintToString(_delegate.Events());
  }

  // Notes the time and the pictures so far just before the capture's grid starts or takes a new rate.
  void MarkGridStart() { _gridStart = {Clock::now(), _delegate.FrameTimes().size()}; }

  // Counts the pictures of `duration` and judges them against `fps`, unless the machine was too busy
  // to keep any real-time rate.
  void ExpectRate(double fps, std::chrono::milliseconds duration) {
    size_t before = _delegate.FrameTimes().size();
    auto waitBefore = GetRunQueueWait();
    auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    auto waited = std::chrono::duration<double>(GetRunQueueWait() - waitBefore).count();
    size_t count = _delegate.FrameTimes().size() - before;
    double expected = elapsed * fps;
    // The grid never runs ahead of itself: since it started, at most the pictures due, one at the
    // edge and one of the previous rate still on its way. Counted from the grid's start, because a
    // window of its own would also hold pictures that were due before it and came late, however
    // slow the machine.
    size_t sinceGridStart = _delegate.FrameTimes().size() - _gridStart.pictures;
    double dueSinceGridStart = std::chrono::duration<double>(Clock::now() - _gridStart.time).count() * fps;
    EXPECT_LE(sinceGridStart, dueSinceGridStart + 2) << "at " << fps << " fps";
    if (Testing::kIsSanitizedBuild) {
      // Instrumented builds check every byte of every 8 MB picture they copy: they are not built to
      // keep a real-time rate.
      std::cout << "A sanitizer build: the lower bound of the rate is not judged\n";
      return;
    }
    if (waited > elapsed * 0.1) {
      std::cout << "This process's threads waited " << waited << " s of " << elapsed
                << " s for a processor: the machine is too busy to judge the lower bound of the rate\n";
      return;
    }
    EXPECT_GE(count, expected * 0.85) << "at " << fps << " fps";
  }

  std::unique_ptr<Testing::XvfbServer> _xvfb;
  std::optional<std::string> _previousDisplay;
  std::unique_ptr<MainQueue> _mainQueue;
  std::unique_ptr<EditorWindows> _editor;
  WatchingDelegate _delegate;
  std::unique_ptr<Instance> _instance;
  struct {
    Clock::time_point time;
    size_t pictures = 0;
  } _gridStart;
};

TEST_F(GuiStreamerX11Test, ProjectWindowIsOursAndNotAnImpostorsOrADialog) {
  xcb_window_t project = _editor->Show("Avid Media Composer - Project", 800, 450);
  xcb_window_t tools = _editor->Show("Tools", 300, 200);
  xcb_window_t dialog = _editor->Show("Avid Media Composer - Save Changes?", 300, 200);
  _editor->MakeModalDialogFor(dialog, project);
  _editor->Show("Avid Media Composer - Unmapped", 300, 200, false);
  // In front of all: another program's window with the right title that claims to be ours.
  Testing::SpawnedProcess impostor(
      {TAMSEL_FOREIGN_WINDOW_PROGRAM, std::to_string(::getpid()), "Avid Media Composer - Impostor"});
  std::string impostorId = impostor.ReadLine(10000);
  ASSERT_FALSE(impostorId.empty());

  NativeCaptureSystemSp system = CreateX11NativeCaptureSystemSp();
  std::promise<NativeShareableContentSp> listed;
  system->GetShareableContent([&](NativeShareableContentSp contentQ, const NativeErrorQ& errorQ) {
    EXPECT_FALSE(errorQ);
    listed.set_value(std::move(contentQ));
  });
  auto future = listed.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  NativeShareableContentSp content = future.get();
  ASSERT_TRUE(content);

  std::vector<uint32_t> listedIds;
  for (const auto& window : content->windows) listedIds.push_back(window.windowId);
  EXPECT_THAT(listedIds, ::testing::ElementsAre(std::stoul(impostorId), dialog, tools, project));  // front to back
  EXPECT_FALSE(content->windows[0].owningProcessIdQ) << "the impostor's claim is not proven";
  EXPECT_EQ(content->windows[1].windowLayer, kModalWindowLayer);
  ASSERT_FALSE(content->displays.empty());
  std::string displayUid = MakeDisplayUidFromNativeScreenQVp(content->displays[0].get());
  EXPECT_THAT(displayUid, ::testing::MatchesRegex("[0-9]+"));

  ShareableContent shareable = BuildShareableContent(*content, ::getpid());
  ResolvedContentFilter resolved = ResolveContentFilter(shareable, UserContentFilter{}, [&](uint32_t windowId) {
    return system->FindOwnWindowQ(windowId);
  });
  EXPECT_EQ(resolved.projectWindow_windowIdQ, project);
  ASSERT_TRUE(resolved.projectWindow_nativeWindowQ);
  EXPECT_EQ(resolved.projectWindow_nativeWindowQ->GetFrame(), (NativeRect{0, 0, 800, 450}));
  EXPECT_TRUE(resolved.projectWindow_nativeWindowQ->IsVisible());
  ASSERT_TRUE(resolved.projectWindow_nativeWindowQ->GetScreenQ());
  EXPECT_EQ(MakeDisplayUidFromNativeScreenQVp(resolved.projectWindow_nativeWindowQ->GetScreenQ().get()), displayUid);
  EXPECT_FALSE(system->FindOwnWindowQ(std::stoul(impostorId)));
  system->Shutdown();
}

TEST_F(GuiStreamerX11Test, CapturesTheWindowAtTheStreamsRateWithItsPicturesAndBars) {
  _editor->Show("Avid Media Composer - Project", 1000, 500);
  StartCapture();

  // 1000x500 fills the width: rows 60 to 1019 show the window, the rest is black.
  ASSERT_TRUE(_delegate.WaitForFrame([](const VideoFrameBuffer& buffer) {
    return buffer.GetSize() == VideoSize{1920, 1080} && buffer.GetByteCount() == 8294400u;
  }));
  ASSERT_TRUE(_delegate.WaitForFrame([](const VideoFrameBuffer& buffer) {
    EXPECT_EQ(PixelAt(buffer, 960, 30), kOpaque);
    EXPECT_EQ(PixelAt(buffer, 960, 59), kOpaque);
    EXPECT_TRUE(IsColourNear(PixelAt(buffer, 960, 61), kTopColour));
    EXPECT_TRUE(IsColourNear(PixelAt(buffer, 0, 300), kTopColour));
    EXPECT_TRUE(IsColourNear(PixelAt(buffer, 1919, 780), kBottomColour));
    EXPECT_TRUE(IsColourNear(PixelAt(buffer, 960, 1018), kBottomColour));
    EXPECT_EQ(PixelAt(buffer, 960, 1020), kOpaque);
    EXPECT_TRUE(IsEveryPixelOpaque(buffer));
    return true;
  }));

  ExpectRate(30, 1500ms);
  MarkGridStart();
  _instance->UpdateFps(MakeFpsInfo(1, 60));
  std::this_thread::sleep_for(200ms);
  ExpectRate(60, 1500ms);
  // The same frame duration changes nothing: still 60, no new start.
  _instance->UpdateFps(MakeFpsInfo(1, 60));
  ExpectRate(60, 1000ms);
  EXPECT_THAT(_delegate.Events(), ::testing::IsEmpty());

  _instance->StopStreamingIfNeeded();
  EXPECT_EQ(_delegate.WaitForEvent("stopped"), "stopped");
  // Nothing follows the stop's completion.
  size_t count = _delegate.FrameTimes().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(_delegate.FrameTimes().size(), count);
}

TEST_F(GuiStreamerX11Test, ResizeMovesTheBars) {
  xcb_window_t window = _editor->Show("Avid Media Composer - Project", 1000, 500);
  StartCapture();
  _editor->Configure(window, 0, 0, 960, 1080);
  // Now the window fills the height: black at the sides, the window from x 480 to 1439.
  EXPECT_TRUE(_delegate.WaitForFrame([](const VideoFrameBuffer& buffer) {
    return PixelAt(buffer, 100, 540) == kOpaque && PixelAt(buffer, 1800, 540) == kOpaque &&
           PixelAt(buffer, 481, 100) == (kOpaque | kTopColour) && PixelAt(buffer, 1438, 100) == (kOpaque | kTopColour);
  })) << "the bars did not move to the sides";
}

// The window is resized at the worst moment of the start: right after the capture has read its
// size. The capture must still follow it, shrunk or grown. The window's picture is 1000x500: at
// 400x300 it shows the top left of it, rows 0 to 249 in kTopColour and 250 to 299 in kBottomColour.
TEST_F(GuiStreamerX11Test, ResizeRightAfterTheStartReadTheSizeIsFollowed) {
  struct Case {
    const char* name;
    int width;
    int height;
    int newWidth;
    int newHeight;
    // Holds for a picture of the whole window at its new size.
    std::function<bool(const VideoFrameBuffer&)> isWholeWindow;
  };
  const Case cases[] = {
      // 400x300 fills the height: black at the sides, the window from x 240 to 1679 (no picture at
      // all when the capture still takes it for 1000x500).
      {"shrunk", 1000, 500, 400, 300,
       [](const VideoFrameBuffer& buffer) {
         return PixelAt(buffer, 100, 540) == kOpaque && PixelAt(buffer, 1800, 540) == kOpaque &&
                IsColourNear(PixelAt(buffer, 960, 100), kTopColour) &&
                IsColourNear(PixelAt(buffer, 960, 1000), kBottomColour);
       }},
      // 1000x500 fills the width, rows 60 to 1019; its bottom half begins at row 540, not at 860
      // as in a picture of only its old-sized 400x300 corner.
      {"grown", 400, 300, 1000, 500,
       [](const VideoFrameBuffer& buffer) {
         return PixelAt(buffer, 960, 30) == kOpaque && IsColourNear(PixelAt(buffer, 960, 100), kTopColour) &&
                IsColourNear(PixelAt(buffer, 960, 700), kBottomColour) &&
                IsColourNear(PixelAt(buffer, 960, 1000), kBottomColour);
       }},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    xcb_window_t window = _editor->Show("Avid Media Composer - Project", 1000, 500);
    _editor->Configure(window, 0, 0, testCase.width, testCase.height);
    std::atomic<bool> isResized{false};
    SetWindowSizeReadHookForTesting([&](uint32_t windowId) {
      if (windowId == window && !isResized.exchange(true)) {
        _editor->Configure(window, 0, 0, testCase.newWidth, testCase.newHeight);
      }
    });
    StartCapture();
    EXPECT_TRUE(_delegate.WaitForFrame(testCase.isWholeWindow)) << "no picture of the whole resized window";
    EXPECT_TRUE(isResized);
    _instance->StopStreamingIfNeeded();
    EXPECT_EQ(_delegate.WaitForEvent("stopped"), "stopped");
    SetWindowSizeReadHookForTesting(nullptr);
    _instance.reset();
    _editor->Destroy(window);
  }
}

// A window far larger than the stream's picture still gives pictures, and the memory they are read
// into follows the window's place in the picture as it grows and shrinks; one too large to be read
// at all stops the capture with an error that says so. The window's picture is 1000x500, repeated
// when it is larger: top half kTopColour, bottom half kBottomColour.
//
// 32767x1000 stands for every window that the X server cannot scale and that is too large to read
// whole, such as 32767x32767, which would cost the test's X server 4 GB.
TEST_F(GuiStreamerX11Test, VeryLargeWindowsGivePicturesInMemoryThatFollowsTheWindow) {
  constexpr size_t kPictureBytes = 1920 * 1080 * 4;
  struct Step {
    const char* name;
    int width;
    int height;
    std::function<bool(const VideoFrameBuffer&)> isWindowInPlace;
    size_t maxSharedMemoryBytes;
  };
  const Step steps[] = {
      // 8x8 repeats of 240x120 each in rows 60 to 1019.
      {"8000x4000", 8000, 4000,
       [](const VideoFrameBuffer& buffer) {
         return PixelAt(buffer, 960, 30) == kOpaque && IsColourNear(PixelAt(buffer, 960, 90), kTopColour) &&
                IsColourNear(PixelAt(buffer, 960, 150), kBottomColour) &&
                IsColourNear(PixelAt(buffer, 960, 930), kTopColour) &&
                IsColourNear(PixelAt(buffer, 960, 990), kBottomColour);
       },
       kPictureBytes},
      // The top left of the picture, all kTopColour, in rows 60 to 1019.
      {"400x200", 400, 200,
       [](const VideoFrameBuffer& buffer) {
         return PixelAt(buffer, 960, 30) == kOpaque && IsColourNear(PixelAt(buffer, 960, 100), kTopColour) &&
                IsColourNear(PixelAt(buffer, 960, 1000), kTopColour);
       },
       2 * 400 * 200 * 4},
      // Wider than the X server scales: six rows around row 540, read whole.
      {"32767x100", 32767, 100,
       [](const VideoFrameBuffer& buffer) {
         return PixelAt(buffer, 960, 500) == kOpaque && IsColourNear(PixelAt(buffer, 960, 540), kTopColour) &&
                PixelAt(buffer, 960, 580) == kOpaque;
       },
       2 * 32767 * 100 * 4},
  };
  xcb_window_t window = _editor->Show("Avid Media Composer - Project", 1000, 500);
  StartCapture();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    _editor->Configure(window, 0, 0, step.width, step.height);
    EXPECT_TRUE(_delegate.WaitForFrame(step.isWindowInPlace)) << "no picture of the whole window in its place";
    EXPECT_LE(MappedSharedMemoryBytes(), step.maxSharedMemoryBytes);
  }
  EXPECT_THAT(_delegate.Events(), ::testing::IsEmpty());

  _editor->Configure(window, 0, 0, 32767, 1000);
  EXPECT_EQ(_delegate.WaitForEvent("error"), "error 10 \"The window is too large to capture (32767x1000 pixels)\"");
}

TEST_F(GuiStreamerX11Test, WindowClosedWhileCapturingStopsTheStreamWithItsError) {
  xcb_window_t window = _editor->Show("Avid Media Composer - Project", 1000, 500);
  StartCapture();
  ASSERT_TRUE(_delegate.WaitForFrame([](const VideoFrameBuffer&) { return true; }));
  _editor->Destroy(window);
  EXPECT_EQ(_delegate.WaitForEvent("error"), "error 10 \"The captured window was closed\"");
  // The process lives on; the hub stops capture, and the next start looks for a window again.
  _instance->StopStreamingIfNeeded();
  EXPECT_EQ(_delegate.WaitForEvent("stopped"), "stopped");
  _instance->StartStreamingIfNeeded();
  EXPECT_EQ(_delegate.WaitForEvent("display"), "display -");
  EXPECT_EQ(_delegate.WaitForEvent("error"), "error 4 \"\"");

  _editor->Show("Avid Media Composer - Another Project", 800, 450);
  _instance->StartStreamingIfNeeded();
  EXPECT_EQ(_delegate.WaitForEvent("started"), "started");
  EXPECT_TRUE(_delegate.WaitForFrame([](const VideoFrameBuffer& buffer) {
    return IsColourNear(PixelAt(buffer, 960, 100), kTopColour);
  }));
}

// Counts the pictures of a stream, as they come.
class CountingStreamOutput final : public NativeStreamOutput {
 public:
  void NativeStream_DidOutputSampleBuffer(NativeStream&, NativeSampleBuffer&, NativeStreamOutputType) override {
    std::lock_guard lock(_mutex);
    ++_count;
    _changed.notify_all();
  }
  // Waits for a picture after the first `count`; false after the time-out.
  bool WaitForCountAbove(int count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return _count > count; });
  }
  int Count() {
    std::lock_guard lock(_mutex);
    return _count;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  int _count = 0;
};

TEST_F(GuiStreamerX11Test, ANewWindowIsCapturedWhenTheOldOneWasHiddenJustBefore) {
  xcb_window_t first = _editor->Show("Avid Media Composer - First", 400, 300);
  xcb_window_t second = _editor->Show("Avid Media Composer - Second", 400, 300);
  NativeCaptureSystemSp system = CreateX11NativeCaptureSystemSp();
  // One picture a second: nothing is due while the test hides and switches.
  NativeStreamConfig config;
  config.frameIntervalValue = 1;
  config.frameIntervalTimescale = 1;
  NativeStreamSp stream = system->CreateStream(NativeContentFilter{first}, config, {});
  auto output = std::make_shared<CountingStreamOutput>();
  ASSERT_TRUE(stream->AddStreamOutput(output, NativeStreamOutputType::Screen, nullptr));
  std::promise<NativeErrorQ> started;
  stream->StartCapture([&](const NativeErrorQ& errorQ) { started.set_value(errorQ); });
  auto startedFuture = started.get_future();
  ASSERT_EQ(startedFuture.wait_for(10s), std::future_status::ready);
  ASSERT_FALSE(startedFuture.get());
  ASSERT_TRUE(output->WaitForCountAbove(0));

  // The old window goes out of sight just before the stream is handed the new one: what the old
  // window did must not decide whether the new one is shown.
  int count = output->Count();
  _editor->Hide(first);
  stream->UpdateContentFilter(NativeContentFilter{second}, [](const NativeErrorQ&) {});
  EXPECT_TRUE(output->WaitForCountAbove(count, 5s)) << "no picture of the new window";
  system->Shutdown();
}

TEST_F(GuiStreamerX11Test, WindowMovedOffEveryDisplayReportsNone) {
  xcb_window_t window = _editor->Show("Avid Media Composer - Project", 400, 300);
  CreateInstance();
  _instance->RequestShareableContent();
  std::string display = _delegate.WaitForEvent("display");
  ASSERT_THAT(display, ::testing::MatchesRegex("display [0-9]+"));

  _editor->Configure(window, 5000, 5000, 400, 300);
  EXPECT_EQ(_delegate.WaitForEvent("display"), "display -");
  _editor->Configure(window, 10, 10, 400, 300);
  EXPECT_EQ(_delegate.WaitForEvent("display"), display);
}

// A display that cannot be reached is told apart from a refused capture.
TEST_F(GuiStreamerX11Test, WithoutADisplayContentRequestsFailAsDisplayUnreachable) {
  ::setenv("DISPLAY", ":999999", 1);
  CreateInstance();
  _instance->StartStreamingIfNeeded();
  EXPECT_EQ(_delegate.WaitForEvent("error"), "error 12 \"Could not open the X display\"");
}

}  // namespace
}  // namespace Tamsel::GuiStreamer
