/*
 * Turns the X server's RandR monitor list into shared screen objects and answers questions about
 * their geometry. Opening yields a connection that knows its root window; listing then queries the
 * active monitors, resolves their name atoms to text and builds one screen per monitor. A screen
 * keeps only its name, atom and output, so each geometry call goes back to the server and finds
 * the monitor again by its atom. Failures travel upward as empty optionals, kept apart from an
 * empty list, which means that no monitor is active. RandR support is checked before listing or
 * selecting events.
 */
#include "04-Monitors/NativeScreen-Linux.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/XcbReply-Linux.h"

namespace Tamsel {
namespace {

// One monitor as the server describes it now.
struct MonitorInfo {
  // The key by which a screen finds its monitor again in a later query.
  uint32_t nameAtom = XCB_NONE;
  bool isPrimary = false;
  // Stays empty when the monitor lists no output.
  std::optional<uint32_t> outputQ;
  ScreenRect frame;
};

// Monitors arrived with RandR 1.5.
bool DoesServerListMonitors(xcb_connection_t* connection) {
  // The extension must be known to be present before a RandR request goes out. xcb keeps this
  // answer cached, and it owns the returned data, so nothing is freed here.
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_randr_id);
  if (!extension || !extension->present) return false;
  XcbReplyUp<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
      connection, xcb_randr_query_version(connection, 1, 5), nullptr));
  // A server answering 1.4 fails this test, while 1.5, 1.6 and 2.0 pass. A missing reply counts as
  // no support.
  return version && (version->major_version > 1 ||
                     (version->major_version == 1 && version->minor_version >= 5));
}

// None means the query failed; an empty vector means the server answered and has no active
// monitor. Callers rely on the difference.
std::optional<std::vector<MonitorInfo>> QueryActiveMonitorsQ(const X11Connection& connection) {
  xcb_connection_t* xcb = connection.Get();
  xcb_generic_error_t* error = nullptr;
  // The last argument, 1, asks for active monitors only, so one that is switched off drops out of
  // the list.
  XcbReplyUp<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
      xcb, xcb_randr_get_monitors(xcb, connection.GetRootWindow(), 1), &error));
  if (!reply) {
    // On a broken connection there may be no error object either; freeing null does nothing.
    std::free(error);
    return std::nullopt;
  }
  std::vector<MonitorInfo> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* info = it.data;
    MonitorInfo monitor;
    monitor.nameAtom = info->name;
    monitor.isPrimary = info->primary != 0;
    if (xcb_randr_monitor_info_outputs_length(info) > 0) {
      monitor.outputQ = xcb_randr_monitor_info_outputs(info)[0];
    }
    monitor.frame = {info->x, info->y, info->width, info->height};
    monitors.push_back(monitor);
  }
  // The desktop's order: the primary monitor first, the others as the server lists them.
  std::stable_partition(monitors.begin(), monitors.end(),
                        [](const MonitorInfo& monitor) { return monitor.isPrimary; });
  return monitors;
}

// Reads the whole list again and searches it, which costs a round trip per call. A failed query
// and a vanished monitor both give none.
std::optional<MonitorInfo> QueryActiveMonitorQ(const X11Connection& connection, uint32_t nameAtom) {
  std::optional<std::vector<MonitorInfo>> monitorsQ = QueryActiveMonitorsQ(connection);
  if (!monitorsQ) return std::nullopt;
  for (const MonitorInfo& monitor : *monitorsQ) {
    if (monitor.nameAtom == nameAtom) return monitor;
  }
  return std::nullopt;
}

// The names of `atoms`, asked all at once; an atom whose name cannot be read gets an empty name.
std::vector<std::string> QueryAtomNames(xcb_connection_t* connection,
                                        const std::vector<uint32_t>& atoms) {
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  cookies.reserve(atoms.size());
  // All requests go out before the first reply is awaited, so the whole list costs about one round
  // trip instead of one per atom.
  for (uint32_t atom : atoms) cookies.push_back(xcb_get_atom_name(connection, atom));
  std::vector<std::string> names;
  names.reserve(atoms.size());
  for (xcb_get_atom_name_cookie_t cookie : cookies) {
    xcb_generic_error_t* error = nullptr;
    XcbReplyUp<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(connection, cookie, &error));
    std::free(error);
    // The name in the reply is not null-terminated, so its length must be passed. An unreadable
    // name still adds an entry, which keeps the result index for index with the atoms.
    names.emplace_back(reply ? std::string(xcb_get_atom_name_name(reply.get()),
                                           xcb_get_atom_name_name_length(reply.get()))
                             : std::string());
  }
  return names;
}

// The argument 1 asks only for an atom that already exists, so looking up a property nobody has
// set creates nothing on the server and gives XCB_NONE.
xcb_atom_t QueryExistingAtom(xcb_connection_t* connection, const char* name) {
  XcbReplyUp<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : XCB_NONE;
}

// The 32-bit values of a CARDINAL property of `window`; empty when it is missing or malformed.
std::vector<uint32_t> ReadCardinalProperty(xcb_connection_t* connection, xcb_window_t window,
                                           const char* name) {
  xcb_atom_t atom = QueryExistingAtom(connection, name);
  if (atom == XCB_NONE) return {};
  // The length limit counts 32-bit units: 1024 values, enough for the work areas of 256 desktops
  // at four values each. A missing property comes back with format 0, and one of another type
  // comes back without data, so both end up empty.
  XcbReplyUp<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, atom, XCB_ATOM_CARDINAL, 0, 1024),
      nullptr));
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  // The length is in bytes, so 32 bytes make 8 values.
  int count = xcb_get_property_value_length(reply.get()) / 4;
  return std::vector<uint32_t>(values, values + count);
}

}  // namespace

X11Connection::X11Connection(xcb_connection_t* connection, int screenNumber)
    : _connection(connection) {
  Check(_connection != nullptr);
  // A connection in an error state has no setup.
  if (xcb_connection_has_error(_connection)) return;
  // Walks the screens to the one numbered screenNumber. If there is no such screen, the root
  // window stays XCB_NONE and HasError reports the connection as unusable.
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(_connection));
  for (int i = 0; screens.rem; ++i, xcb_screen_next(&screens)) {
    if (i == screenNumber) {
      _rootWindow = screens.data->root;
      break;
    }
  }
}

X11Connection::~X11Connection() { xcb_disconnect(_connection); }

bool X11Connection::HasError() const {
  return xcb_connection_has_error(_connection) != 0 || _rootWindow == XCB_NONE;
}

std::shared_ptr<X11Connection> OpenX11ConnectionSpQ(const char* displayNameQ) {
  int screenNumber = 0;
  xcb_connection_t* xcb = xcb_connect(displayNameQ, &screenNumber);
  // xcb_connect never returns null; a failed connection is an object in an error state that must
  // still be disconnected.
  auto connection = std::make_shared<X11Connection>(xcb, screenNumber);
  // The shared object already owns the xcb connection, so returning null here still disconnects
  // it.
  if (connection->HasError()) {
    DebugLog("Tamsel::OpenX11ConnectionSpQ: No X display could be reached");
    return nullptr;
  }
  return connection;
}

NativeScreen::NativeScreen(std::shared_ptr<X11Connection> connectionQ, std::string localizedName,
                           uint32_t nameAtom, std::optional<uint32_t> outputQ)
    : _connectionQ(std::move(connectionQ)),
      _localizedName(std::move(localizedName)),
      _nameAtom(nameAtom),
      _outputQ(outputQ) {}

std::optional<ScreenRect> NativeScreen::GetFrameQ() const {
  if (!_connectionQ) return std::nullopt;
  std::optional<MonitorInfo> monitorQ = QueryActiveMonitorQ(*_connectionQ, _nameAtom);
  if (!monitorQ) return std::nullopt;
  return monitorQ->frame;
}

std::optional<ScreenRect> NativeScreen::GetVisibleFrameQ() const {
  // A frame also proves that _connectionQ is set, since GetFrameQ gives none without it; the
  // dereference below depends on this order.
  std::optional<ScreenRect> frameQ = GetFrameQ();
  if (!frameQ) return std::nullopt;
  std::optional<ScreenRect> workAreaQ = ReadX11WorkAreaQ(*_connectionQ);
  if (!workAreaQ) return frameQ;
  // A work area that misses this monitor altogether (a window manager that publishes the primary
  // monitor's only) says nothing about it.
  return IntersectScreenRectsQ(*frameQ, *workAreaQ).value_or(*frameQ);
}

std::optional<std::vector<std::shared_ptr<NativeScreen>>> ListNativeScreenSpsQ(
    const std::shared_ptr<X11Connection>& connection) {
  Check(connection != nullptr);
  if (connection->HasError() || !DoesServerListMonitors(connection->Get())) return std::nullopt;
  std::optional<std::vector<MonitorInfo>> monitorsQ = QueryActiveMonitorsQ(*connection);
  if (!monitorsQ) return std::nullopt;

  std::vector<uint32_t> nameAtoms;
  for (const MonitorInfo& monitor : *monitorsQ) nameAtoms.push_back(monitor.nameAtom);
  // Names come back in the order of the monitors, one each, which lets the loop below pair them by
  // index.
  std::vector<std::string> names = QueryAtomNames(connection->Get(), nameAtoms);

  std::vector<std::shared_ptr<NativeScreen>> screens;
  screens.reserve(monitorsQ->size());
  for (std::size_t i = 0; i < monitorsQ->size(); ++i) {
    const MonitorInfo& monitor = (*monitorsQ)[i];
    screens.push_back(std::make_shared<NativeScreen>(connection, std::move(names[i]),
                                                     monitor.nameAtom, monitor.outputQ));
  }
  return screens;
}

bool SelectX11ScreenChangeEvents(const X11Connection& connection) {
  if (connection.HasError() || !DoesServerListMonitors(connection.Get())) return false;
  // The checked form ties an error to this cookie, so it is returned by xcb_request_check instead
  // of turning up later among the events. The check waits for the server.
  xcb_void_cookie_t cookie = xcb_randr_select_input_checked(
      connection.Get(), connection.GetRootWindow(),
      XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
          XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  xcb_generic_error_t* error = xcb_request_check(connection.Get(), cookie);
  bool isSelected = error == nullptr;
  std::free(error);
  return isSelected;
}

bool IsX11ScreenChangeEvent(const X11Connection& connection, const xcb_generic_event_t& event) {
  const xcb_query_extension_reply_t* extension =
      xcb_get_extension_data(connection.Get(), &xcb_randr_id);
  if (!extension || !extension->present) return false;
  // The top bit marks events that another client sent; the server's own count as well.
  uint8_t type = event.response_type & 0x7F;
  // The server assigns the extension's first event number, so types are compared relative to it.
  // XCB_RANDR_NOTIFY carries both the CRTC and the output changes selected above.
  return type == extension->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
         type == extension->first_event + XCB_RANDR_NOTIFY;
}

std::optional<ScreenRect> ReadX11WorkAreaQ(const X11Connection& connection) {
  std::vector<uint32_t> areas =
      ReadCardinalProperty(connection.Get(), connection.GetRootWindow(), "_NET_WORKAREA");
  std::vector<uint32_t> desktop =
      ReadCardinalProperty(connection.Get(), connection.GetRootWindow(), "_NET_CURRENT_DESKTOP");
  // Without a current desktop the first one's area is used.
  std::size_t index = desktop.empty() ? 0 : desktop[0];
  // Each desktop has four values: x, y, width, height. Desktop 1 needs at least 8 values and
  // starts at index 4; a missing property has 0 values and fails even for desktop 0.
  if (areas.size() < 4 * (index + 1)) return std::nullopt;
  const uint32_t* area = &areas[4 * index];
  ScreenRect rect{static_cast<int32_t>(area[0]), static_cast<int32_t>(area[1]),
                  static_cast<int32_t>(area[2]), static_cast<int32_t>(area[3])};
  // A size above the signed 32-bit range turns negative in the cast and is rejected here together
  // with zero.
  if (rect.width <= 0 || rect.height <= 0) return std::nullopt;
  return rect;
}

std::optional<ScreenRect> IntersectScreenRectsQ(const ScreenRect& a, const ScreenRect& b) {
  // 64-bit sums: the far edges of two 32-bit rectangles may not fit 32 bits.
  int64_t left = std::max<int64_t>(a.x, b.x);
  int64_t top = std::max<int64_t>(a.y, b.y);
  int64_t right = std::min<int64_t>(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
  int64_t bottom = std::min<int64_t>(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  // Edges that only touch do not overlap: spans 0 to 100 and 100 to 200 give left 100 and right
  // 100, hence none.
  if (right <= left || bottom <= top) return std::nullopt;
  // Narrowing back loses nothing: left and top are each one of the inputs' own coordinates, and
  // the overlap is no larger than either rectangle.
  return ScreenRect{static_cast<int32_t>(left), static_cast<int32_t>(top),
                    static_cast<int32_t>(right - left), static_cast<int32_t>(bottom - top)};
}

}  // namespace Tamsel
