// What the panel application's tests need around it: the X display as a user meets it (find a
// program's windows, look at them, click, move, focus and close them) and a stand-in for the
// plug-in's control server on 127.0.0.1:62015.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mg_connection;
struct mg_context;

namespace Tamsel::Testing {

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
};

// A picture of part of the screen.
struct ScreenPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top down

  // The share of pixels (0 to 1) within `tolerance` of `colour` in every channel.
  double ShareOf(Rgb colour, int tolerance = 8) const;
  // Writes the picture as a PNG file.
  bool SavePng(const std::string& path) const;
};

// A window's outer rectangle, on the screen.
struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The smallest and largest size a window asks window managers for (WM_NORMAL_HINTS).
struct WindowSizeLimits {
  std::optional<std::pair<int, int>> minimumQ;
  std::optional<std::pair<int, int>> maximumQ;
};

// A connection of the test's own to an X display without a window manager.
class X11Desktop {
 public:
  explicit X11Desktop(const std::string& display);
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  bool IsConnected() const { return _connection != nullptr; }

  // The viewable top-level windows on the screen; of process `pidQ` (by _NET_WM_PID) when given.
  std::vector<xcb_window_t> FindWindows(std::optional<pid_t> pidQ = std::nullopt);
  std::optional<WindowGeometry> GeometryQ(xcb_window_t window);
  WindowSizeLimits SizeLimits(xcb_window_t window);
  ScreenPicture Capture(const WindowGeometry& area);

  // A window of the test's own, shown at the screen's corner, that can take the keyboard.
  xcb_window_t MakeFocusableWindow();
  // Gives `window` the keyboard, as a window manager does when the user clicks it.
  void Focus(xcb_window_t window);
  // Moves `window`, as a user drags it.
  void Move(xcb_window_t window, int x, int y);
  // Asks `window` to close, as a window manager does for its close button.
  void Close(xcb_window_t window);
  // Clicks the first mouse button at a point of the screen.
  void Click(int x, int y);

 private:
  xcb_atom_t Atom(const char* name);

  xcb_connection_t* _connection = nullptr;
  xcb_window_t _root = 0;
};

// A stand-in for the plug-in's control server on 127.0.0.1:62015 that serves a page as "/panel/"
// (and any others it is given), answers 404 to the rest and records the path of every request.
// Hold FixedPortLock(62015) while it exists.
class PanelTestServer {
 public:
  enum class PanelBehaviour {
    kServe,  // the page
    kHang,   // no answer until the server stops
  };

  PanelTestServer(std::string panelPage, PanelBehaviour behaviour = PanelBehaviour::kServe);
  ~PanelTestServer();
  PanelTestServer(const PanelTestServer&) = delete;
  PanelTestServer& operator=(const PanelTestServer&) = delete;

  bool IsListening() const { return _context != nullptr; }
  // Serves `body` as text for `path` from now on.
  void Serve(const std::string& path, std::string body);
  std::vector<std::string> RequestedPaths();
  int CountRequests(const std::string& path);

 private:
  static int HandleRequest(mg_connection* connection, void* self) noexcept;

  const PanelBehaviour _behaviour;
  std::mutex _mutex;
  std::map<std::string, std::string> _pages;
  std::condition_variable _stopping;
  bool _isStopping = false;
  std::vector<std::string> _requestedPaths;
  mg_context* _context = nullptr;
};

}  // namespace Tamsel::Testing
