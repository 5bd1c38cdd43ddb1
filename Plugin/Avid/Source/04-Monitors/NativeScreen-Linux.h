// The platform's screens: the monitors of the X server's RandR configuration, in the order in which
// the desktop lists them (the primary monitor first, the others as the server gives them).
//
//   std::shared_ptr<X11Connection> connection = OpenX11ConnectionSpQ(nullptr);
//   for (const auto& screen : ListNativeScreenSpsQ(*connection).value_or({}))
//     use(screen->GetLocalizedName(), screen->GetFrameQ());
//
// A NativeScreen is the monitor's identity, not a snapshot: its frame and visible frame are asked of
// the server every time, so a screen kept across a change of resolution or arrangement never reports
// stale geometry. Screens are shared (std::shared_ptr); code that hands one on as a raw pointer
// (`Vp`) gets the shared owner back with shared_from_this().
//
// X errors are answers here, never the end of the process: a broken connection reads as "no screens"
// and "no geometry".
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tamsel {

// One xcb connection to an X server, shared by whoever needs it; closed with its last owner. xcb
// serialises requests itself, so any thread may send requests and wait for replies on it.
class X11Connection {
 public:
  // Takes over `connection`; `screenNumber` is the display's default screen. Use
  // OpenX11ConnectionSpQ.
  X11Connection(xcb_connection_t* connection, int screenNumber);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  xcb_connection_t* Get() const { return _connection; }
  // The root window of the connection's default screen.
  xcb_window_t GetRootWindow() const { return _rootWindow; }
  bool HasError() const;

 private:
  xcb_connection_t* _connection;
  xcb_window_t _rootWindow = XCB_NONE;
};

// Opens a connection to the X display `displayNameQ` (":1"), or to the desktop's display when it
// is null. None, with a log line, when there is no display or it cannot be reached.
std::shared_ptr<X11Connection> OpenX11ConnectionSpQ(const char* displayNameQ);

// A rectangle in root-window coordinates (origin at the top left of the whole desktop), in pixels.
struct ScreenRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool operator==(const ScreenRect&) const = default;
};

class NativeScreen : public std::enable_shared_from_this<NativeScreen> {
 public:
  // `outputQ`: the RandR output that the monitor shows first, when it has one. `nameAtom` names the
  // monitor uniquely on its server. `connectionQ` is where the live geometry is asked; without one
  // (tests) the screen has no geometry.
  NativeScreen(std::shared_ptr<X11Connection> connectionQ, std::string localizedName,
               uint32_t nameAtom, std::optional<uint32_t> outputQ);

  // The monitor's name as the desktop shows it ("HDMI-1").
  const std::string& GetLocalizedName() const { return _localizedName; }
  // The screen's number: the id of its first RandR output, stable for the server's lifetime. None
  // for a monitor that shows no output (one defined by hand).
  std::optional<uint32_t> GetScreenNumberQ() const { return _outputQ; }
  uint32_t GetNameAtom() const { return _nameAtom; }

  // The monitor's whole area, asked of the server now; none when the monitor is gone (switched off,
  // unplugged) or the server cannot be asked.
  std::optional<ScreenRect> GetFrameQ() const;
  // The part of the frame that the desktop leaves to windows: the frame cut to the work area that
  // the window manager publishes (_NET_WORKAREA of the current desktop), or the whole frame when it
  // publishes none. None as for GetFrameQ.
  std::optional<ScreenRect> GetVisibleFrameQ() const;

 private:
  std::shared_ptr<X11Connection> _connectionQ;
  std::string _localizedName;
  uint32_t _nameAtom;
  std::optional<uint32_t> _outputQ;
};

// The screens that are active now, primary first. None when the server cannot tell (a broken
// connection, no RandR 1.5); an empty list when it has no active monitor.
std::optional<std::vector<std::shared_ptr<NativeScreen>>> ListNativeScreenSpsQ(
    const std::shared_ptr<X11Connection>& connection);

// Asks the server to send `connection` an event whenever its screens may have changed (outputs,
// CRTCs, the screen's size). Returns false when the server cannot (no RandR 1.5).
bool SelectX11ScreenChangeEvents(const X11Connection& connection);
// Whether `event`, received on such a connection, is one of those.
bool IsX11ScreenChangeEvent(const X11Connection& connection, const xcb_generic_event_t& event);

// The work area that the window manager publishes for its current desktop, if it publishes one.
std::optional<ScreenRect> ReadX11WorkAreaQ(const X11Connection& connection);

// `a` ∩ `b`; none when they do not overlap.
std::optional<ScreenRect> IntersectScreenRectsQ(const ScreenRect& a, const ScreenRect& b);

}  // namespace Tamsel
