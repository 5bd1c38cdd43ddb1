// The monitor's native window: a top-level X11 window with a child, the content view, that always
// fills it and that the video sink draws into. It talks to the X server over a connection of its
// own, so that no other client's requests, events or errors mix with its own. X errors arrive as
// answers on that connection and are logged; they never end the process.
//
// Made on any thread; everything else runs on the main queue, except GetContentViewId.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "04-Monitors/NativeScreen-Linux.h"

namespace Tamsel {

// What a batch of the window's events may have changed.
struct NativeMonitorWindowEvents {
  bool visibilityMayHaveChanged = false;  // mapped or unmapped
  bool frameMayHaveChanged = false;       // moved, resized, reparented by the window manager
  bool fullScreenMayHaveChanged = false;  // the window manager's state of the window
  bool closeRequested = false;            // the window manager's close button
  bool connectionBroken = false;

  bool IsAnyChange() const {
    return visibilityMayHaveChanged || frameMayHaveChanged || fullScreenMayHaveChanged || closeRequested;
  }
};

class NativeMonitorWindow {
 public:
  // The hidden window, 960x540 at the origin, black, titled "Tamsel Full Screen Playback", and its
  // content view, on the X display `displayNameQ` (":1") or the desktop's; none without a display.
  static std::shared_ptr<NativeMonitorWindow> CreateSpQ(const char* displayNameQ);

  // Makes the windows on `connection`, which must be without error. Use CreateSpQ.
  explicit NativeMonitorWindow(std::shared_ptr<X11Connection> connection);
  ~NativeMonitorWindow();
  NativeMonitorWindow(const NativeMonitorWindow&) = delete;
  NativeMonitorWindow& operator=(const NativeMonitorWindow&) = delete;

  // Any thread.
  uint32_t GetContentViewId() const { return _contentView; }

  // Events: the connection's descriptor to watch, whether events wait already read from it, and
  // the events so far, summed up. Keeps the content view the size of the window.
  int GetConnectionFd() const;
  bool HasQueuedEvents();
  NativeMonitorWindowEvents ReadPendingEvents();
  // Waits until the server has handled every request so far; the events they caused are then
  // queued.
  void Sync();

  bool IsVisible();
  void OrderFront();
  // Hides (withdraws) the window.
  void OrderOut();

  // The window's frame in root coordinates, the window manager's decorations included; none when
  // the server cannot tell.
  std::optional<ScreenRect> GetFrameQ();
  // Moves and resizes the window so that its frame, decorations included, is `frame`.
  void SetFrame(const ScreenRect& frame);

  // The active screens, primary first; empty when they cannot be read.
  std::vector<std::shared_ptr<NativeScreen>> ListScreenSps();
  // The screen that holds the largest part of the window; none when it lies on none.
  std::shared_ptr<NativeScreen> GetScreenSpQ();

  // Full screen. With a window manager that supports it, the manager's full-screen state ("separate
  // mode"); without one, the window drops its title (and decorations) and covers the screen itself.
  bool HasSeparateFullScreenMode();
  bool IsFullScreen();
  void RequestSeparateFullScreen(bool fullScreen);
  bool IsTitled() const { return _isTitled; }
  void SetTitled(bool titled);

 private:
  struct Atoms;

  xcb_connection_t* Connection() const { return _connection->Get(); }
  std::vector<uint32_t> ReadProperty32(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
  bool IsSeparateFullScreen();
  void HandleEvent(const xcb_generic_event_t& event, NativeMonitorWindowEvents* events);
  void ResizeContentView(uint16_t width, uint16_t height);

  std::shared_ptr<X11Connection> _connection;
  std::unique_ptr<Atoms> _atoms;
  xcb_window_t _window = XCB_NONE;
  xcb_window_t _contentView = XCB_NONE;
  // Events taken off xcb's queue to learn whether any wait (xcb has no peek).
  std::deque<xcb_generic_event_t*> _queuedEvents;
  bool _isTitled = true;
  uint16_t _contentWidth = 0;
  uint16_t _contentHeight = 0;
};

}  // namespace Tamsel
