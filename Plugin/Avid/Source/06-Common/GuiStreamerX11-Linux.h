// Screen capture's window system on X11, shared by its three source files: the system with its
// service thread, window watching and content listing (GuiStreamerX11-Linux.cpp), the queries that
// describe windows and monitors (GuiStreamerX11Windows-Linux.cpp), and the capture stream with its
// capture thread (GuiStreamerX11Capture-Linux.cpp).
//
// Every thread has an xcb connection of its own, so an X error is an answer to one request (a
// window that was destroyed meanwhile), never the end of the process, and no other component's
// connection or error handler is touched.
//
// Threads: "Tamsel:GuiStreamer:X11", the service thread, lists content, watches windows and runs
// every completion and stream report; each running stream has a capture thread
// "Tamsel:GuiStreamer:Capture" that grabs the window on a fixed grid and hands the pictures to the
// stream's output. Window notifications go to the main queue.
//
// Lock order: X11CaptureSystem::_mutex, then X11WindowStream::_mutex, then X11Window::_mutex; no
// callback is made with any of them held.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "04-Monitors/NativeScreen-Linux.h"
#include "06-Common/GuiStreamerNative.h"

namespace Tamsel::GuiStreamer {

// The atoms the listing and the watching read.
struct X11Atoms {
  xcb_atom_t netClientListStacking = XCB_NONE;
  xcb_atom_t netWmPid = XCB_NONE;
  xcb_atom_t netWmName = XCB_NONE;
  xcb_atom_t utf8String = XCB_NONE;
  xcb_atom_t netWmState = XCB_NONE;
  xcb_atom_t netWmStateHidden = XCB_NONE;
  xcb_atom_t netWmStateModal = XCB_NONE;
  xcb_atom_t netWmWindowType = XCB_NONE;
  xcb_atom_t netWmWindowTypeDesktop = XCB_NONE;
  xcb_atom_t netWmWindowTypeDock = XCB_NONE;
  xcb_atom_t netWmWindowTypeDialog = XCB_NONE;
  xcb_atom_t netWmWindowTypeUtility = XCB_NONE;
  xcb_atom_t netWmWindowTypeToolbar = XCB_NONE;
  xcb_atom_t netWmWindowTypeMenu = XCB_NONE;
  xcb_atom_t netWmWindowTypeDropdownMenu = XCB_NONE;
  xcb_atom_t netWmWindowTypePopupMenu = XCB_NONE;
  xcb_atom_t netWmWindowTypeTooltip = XCB_NONE;
  xcb_atom_t netWmWindowTypeNotification = XCB_NONE;
  xcb_atom_t netWmWindowTypeCombo = XCB_NONE;
};

X11Atoms InternX11Atoms(xcb_connection_t* connection);

// The shareable content: top-level windows that are shown, front to back (desktop backgrounds and
// input-only windows left out), their owners as the X server proves them, and the displays.
NativeShareableContent ListShareableContent(const std::shared_ptr<X11Connection>& connection, const X11Atoms& atoms);

// Which of `screenFrames` shows the largest part of `frame`: the first of equals; none when none
// shows any of it.
std::optional<size_t> FindLargestOverlapQ(const std::vector<NativeRect>& screenFrames, const NativeRect& frame);

// The display that shows the largest part of `frame`, by the displays' frames as the server has
// them now; null when none shows any of it.
NativeScreenSp FindScreenOfFrame(const std::vector<NativeScreenSp>& screens, const NativeRect& frame);

// What watching knows of a window.
struct X11WindowState {
  NativeRect frame;
  bool isViewable = false;
  bool isHidden = false;
  bool isGone = false;
  NativeScreenSp screenQ;
};

// The window's state as the server has it now; isGone when the window no longer exists. The screen
// is left empty.
X11WindowState QueryWindowState(const X11Connection& connection, const X11Atoms& atoms, xcb_window_t window);

// The window layer of a window (0 ordinary, kModalWindowLayer modal dialogs, higher for panels,
// menus and pop-ups), from its type, its state and whether it is override-redirect.
int MakeWindowLayer(const X11Atoms& atoms, const std::vector<xcb_atom_t>& windowTypes,
                    const std::vector<xcb_atom_t>& windowStates, bool isTransient, bool isOverrideRedirect);

// Tests only: `hookQ` runs on a capture thread right after the capture has read the size of the
// window it takes hold of (null: nothing runs), so that a test can change the window exactly there.
void SetWindowSizeReadHookForTesting(std::function<void(uint32_t windowId)> hookQ);

class X11Window final : public NativeWindow {
 public:
  X11Window(uint32_t windowId, const X11WindowState& state) : _windowId(windowId), _state(state) {}

  uint32_t GetWindowId() const override { return _windowId; }
  bool IsVisible() const override;
  bool IsGone() const override;
  NativeRect GetFrame() const override;
  NativeScreenSp GetScreenQ() const override;

  X11WindowState GetState() const;
  void SetState(const X11WindowState& state);

 private:
  const uint32_t _windowId;
  mutable std::mutex _mutex;
  X11WindowState _state;
};

class X11CaptureSystem;

class X11WindowStream final : public NativeStream, public std::enable_shared_from_this<X11WindowStream> {
 public:
  X11WindowStream(std::weak_ptr<X11CaptureSystem> system, const NativeContentFilter& filter,
                  const NativeStreamConfig& config, std::weak_ptr<NativeStreamDelegate> delegate);
  ~X11WindowStream() override;

  bool AddStreamOutput(std::shared_ptr<NativeStreamOutput> output, NativeStreamOutputType type,
                       NativeErrorQ* errorOut) override;
  void StartCapture(NativeCompletion completion) override;
  void StopCapture(NativeCompletion completion) override;
  void UpdateContentFilter(const NativeContentFilter& filter, NativeCompletion completion) override;
  void UpdateConfiguration(const NativeStreamConfig& config, NativeCompletion completion) override;

  // Stops the capture thread and waits for it. Never on the capture thread.
  void JoinCaptureThread();

 private:
  class Grabber;
  struct Changes {
    std::optional<NativeContentFilter> filterQ;
    std::optional<NativeStreamConfig> configQ;
  };

  void RunCaptureThread(const NativeCompletion& startCompletion);
  // `startReported` is set once the start's completion has been posted.
  void CaptureThread_Run(const NativeCompletion& startCompletion, bool* startReported);
  // Waits until `deadline` or until a stop or a change; answers the changes, or none to stop.
  std::optional<Changes> WaitUntil(std::chrono::steady_clock::time_point deadline);
  void Post(std::function<void()> job);
  static std::optional<uint32_t> ClosedWindowQ(const Grabber& grabber, const NativeContentFilter& filter);
  // `closedWindowQ`: the window whose destruction ended the capture.
  void ReportStoppedWithError(const std::string& description, std::optional<uint32_t> closedWindowQ);

  const std::weak_ptr<X11CaptureSystem> _system;
  const std::weak_ptr<NativeStreamDelegate> _delegate;

  std::mutex _mutex;
  // Guarded by _mutex.
  NativeContentFilter _filter;
  NativeStreamConfig _config;
  std::shared_ptr<NativeStreamOutput> _outputQ;
  bool _wasStarted = false;
  bool _stopRequested = false;
  bool _hasChanges = false;
  std::condition_variable _changed;
  // Started and joined with _joinMutex held, never on the capture thread itself.
  std::mutex _joinMutex;
  std::thread _captureThread;
};

class X11CaptureSystem final : public NativeCaptureSystem, public std::enable_shared_from_this<X11CaptureSystem> {
 public:
  X11CaptureSystem();
  ~X11CaptureSystem() override;
  X11CaptureSystem(const X11CaptureSystem&) = delete;
  X11CaptureSystem& operator=(const X11CaptureSystem&) = delete;

  void GetShareableContent(ContentCompletion completion) override;
  NativeWindowSp FindOwnWindowQ(uint32_t windowId) override;
  void StartListeningToWindowChanges(const NativeWindowSp& window,
                                     std::weak_ptr<NativeWindowObserver> observer) override;
  void StopListeningToWindowChanges(const NativeWindowSp& window) override;
  NativeStreamSp CreateStream(const NativeContentFilter& filter, const NativeStreamConfig& config,
                              std::weak_ptr<NativeStreamDelegate> delegate) override;
  void Shutdown() override;

  // Runs `job` on the service thread, after the jobs posted before it; dropped once shut down.
  void Post(std::function<void()> job);
  // A capture saw the window destroyed: it is gone before anyone hears that the capture stopped,
  // even if the watching has not seen it yet.
  void ServiceThread_MarkWindowGone(uint32_t windowId);

 private:
  struct Watch {
    std::shared_ptr<X11Window> window;
    std::weak_ptr<NativeWindowObserver> observer;
  };

  void RunServiceThread();
  // The service thread's connection, made on first use; null without a display.
  X11Connection* ServiceThread_ConnectionQ();
  void ServiceThread_DropBrokenConnection();
  void ServiceThread_ListContent(const ContentCompletion& completion);
  void ServiceThread_RememberOwnWindows(const NativeShareableContent& content);
  void ServiceThread_Watch(const std::shared_ptr<X11Window>& window, std::weak_ptr<NativeWindowObserver> observer);
  void ServiceThread_Unwatch(uint32_t windowId);
  void ServiceThread_HandleEvent(const xcb_generic_event_t& event);
  // Reads the window's state anew and tells its observer what changed.
  void ServiceThread_RefreshWatchedWindow(Watch& watch);
  void ServiceThread_RefreshScreens();

  std::mutex _mutex;
  // Guarded by _mutex.
  std::deque<std::function<void()>> _jobs;
  bool _isShutDown = false;
  // Our own process's windows of the last listing, by id.
  std::map<uint32_t, std::shared_ptr<X11Window>> _ownWindows;
  std::vector<std::weak_ptr<X11WindowStream>> _streams;

  // Written before the thread starts, closed after it ended.
  int _wakeFd = -1;
  std::thread _serviceThread;

  // Service thread only. The displays ask the server for their frames on this connection too.
  std::shared_ptr<X11Connection> _connectionQ;
  X11Atoms _atoms;
  bool _hasScreenChangeEvents = false;
  std::vector<NativeScreenSp> _screens;
  std::map<uint32_t, Watch> _watches;
};

}  // namespace Tamsel::GuiStreamer
