/*
 * Drives a top-level X11 window for playback and the child view that fills it. Setters queue X
 * requests and flush them; what came of them returns as events, which ReadPendingEvents condenses
 * into flags, after which a caller asks the query methods for the actual state. Those queries
 * block for a reply, and libxcb may take events off the socket meanwhile, so HasQueuedEvents has
 * to be asked before sleeping on the descriptor. Full screen is the window manager's state where
 * the manager supports it, and otherwise simply a window without decorations.
 */
#include "04-Monitors/NativeMonitorWindow-Linux.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "01-Base1/XcbReply-Linux.h"

namespace Tamsel {
namespace {

constexpr std::string_view kWindowTitle = "Tamsel Full Screen Playback";
// The window, the view and the remembered content size all start from these two values and must
// agree, since ResizeContentView skips a size that it believes is already set.
constexpr uint16_t kInitialWidth = 960;
constexpr uint16_t kInitialHeight = 540;

// ICCCM's WM_SIZE_HINTS: flags, then the fields that the flags name.
constexpr uint32_t kSizeHintsUserPosition = 1;
constexpr uint32_t kSizeHintsUserSize = 2;
constexpr uint32_t kSizeHintsProgramPosition = 4;
constexpr uint32_t kSizeHintsProgramSize = 8;
constexpr uint32_t kSizeHintsWindowGravity = 512;
// The property is 18 values of 32 bits, with the gravity in the last one.
constexpr size_t kSizeHintsLength = 18;
constexpr size_t kSizeHintsGravityIndex = 17;

// The Motif hints that most window managers read for decorations.
constexpr uint32_t kMotifHintsDecorations = 2;

// _NET_WM_STATE client messages.
constexpr uint32_t kNetWmStateRemove = 0;
constexpr uint32_t kNetWmStateAdd = 1;
constexpr uint32_t kNetWmSourceApplication = 1;

// X positions are signed 16-bit numbers. Clamping turns 40000 into 32767, where a plain cast would
// wrap it to -25536.
int16_t ClampToInt16(int64_t value) {
  return static_cast<int16_t>(std::clamp<int64_t>(value, INT16_MIN, INT16_MAX));
}
// X refuses a window with a side of 0, so a frame smaller than its decorations still leaves 1
// pixel: 20 high minus 24 and 4 is -8, which becomes 1.
uint16_t ClampToSize(int64_t value) {
  return static_cast<uint16_t>(std::clamp<int64_t>(value, 1, INT16_MAX));
}

// A server may have several screens, each with its own root; the window needs the colours and the
// visual of the one whose root the connection uses. Null when no screen has that root.
const xcb_screen_t* FindScreen(xcb_connection_t* connection, xcb_window_t root) {
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem; xcb_screen_next(&it)) {
    if (it.data->root == root) return it.data;
  }
  return nullptr;
}

// xcb_send_event sends 32 bytes whatever the event's own size.
void SendEventToRoot(xcb_connection_t* connection, xcb_window_t root, const void* event, size_t size) {
  std::array<char, 32> buffer{};
  std::memcpy(buffer.data(), event, std::min(size, buffer.size()));
  xcb_send_event(connection, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 buffer.data());
}

}  // namespace

// The atoms by which this connection names properties and messages. One that could not be fetched
// stays XCB_NONE, which ReadProperty32 treats as a property that is not there.
struct NativeMonitorWindow::Atoms {
  xcb_atom_t wmProtocols = XCB_NONE;
  xcb_atom_t wmDeleteWindow = XCB_NONE;
  xcb_atom_t utf8String = XCB_NONE;
  xcb_atom_t netWmName = XCB_NONE;
  xcb_atom_t netWmState = XCB_NONE;
  xcb_atom_t netWmStateFullscreen = XCB_NONE;
  xcb_atom_t netSupported = XCB_NONE;
  xcb_atom_t netSupportingWmCheck = XCB_NONE;
  xcb_atom_t netFrameExtents = XCB_NONE;
  xcb_atom_t motifWmHints = XCB_NONE;

  // Asks for every atom at once: one round trip.
  explicit Atoms(xcb_connection_t* connection) {
    std::array<std::pair<xcb_atom_t*, std::string_view>, 10> names{{
        {&wmProtocols, "WM_PROTOCOLS"},
        {&wmDeleteWindow, "WM_DELETE_WINDOW"},
        {&utf8String, "UTF8_STRING"},
        {&netWmName, "_NET_WM_NAME"},
        {&netWmState, "_NET_WM_STATE"},
        {&netWmStateFullscreen, "_NET_WM_STATE_FULLSCREEN"},
        {&netSupported, "_NET_SUPPORTED"},
        {&netSupportingWmCheck, "_NET_SUPPORTING_WM_CHECK"},
        {&netFrameExtents, "_NET_FRAME_EXTENTS"},
        {&motifWmHints, "_MOTIF_WM_HINTS"},
    }};
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (size_t i = 0; i < names.size(); ++i) {
      cookies[i] = xcb_intern_atom(connection, 0, static_cast<uint16_t>(names[i].second.size()),
                                   names[i].second.data());
    }
    for (size_t i = 0; i < names.size(); ++i) {
      XcbReplyUp<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
      *names[i].first = reply ? reply->atom : XCB_NONE;
    }
  }
};

std::shared_ptr<NativeMonitorWindow> NativeMonitorWindow::CreateSpQ(const char* displayNameQ) {
  std::shared_ptr<X11Connection> connection = OpenX11ConnectionSpQ(displayNameQ);
  if (!connection) return nullptr;
  return std::make_shared<NativeMonitorWindow>(std::move(connection));
}

// Needs a working connection. The window is created unmapped, so nothing shows until OrderFront.
NativeMonitorWindow::NativeMonitorWindow(std::shared_ptr<X11Connection> connection)
    : _connection(std::move(connection)) {
  Check(_connection && !_connection->HasError());
  xcb_connection_t* xcb = Connection();
  _atoms = std::make_unique<Atoms>(xcb);
  const xcb_screen_t* screen = FindScreen(xcb, _connection->GetRootWindow());
  Check(screen);

  _window = xcb_generate_id(xcb);
  // The values must follow the order of the mask's bits: background first, then events. The
  // structure mask brings the map, unmap, configure and reparent events that HandleEvent reads,
  // the property mask the changes of state and frame extents; client messages need no mask.
  const uint32_t windowValues[] = {screen->black_pixel,
                                   XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(xcb, XCB_COPY_FROM_PARENT, _window, screen->root, 0, 0, kInitialWidth,
                    kInitialHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, windowValues);
  // The title is set twice, for managers that read only the old property and for those that prefer
  // the UTF-8 one. It is plain ASCII, so the same bytes are valid in both encodings.
  xcb_change_property(xcb, XCB_PROP_MODE_REPLACE, _window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(kWindowTitle.size()), kWindowTitle.data());
  xcb_change_property(xcb, XCB_PROP_MODE_REPLACE, _window, _atoms->netWmName, _atoms->utf8String, 8,
                      static_cast<uint32_t>(kWindowTitle.size()), kWindowTitle.data());
  // The close button asks instead of destroying the window: it is only ever hidden.
  xcb_change_property(xcb, XCB_PROP_MODE_REPLACE, _window, _atoms->wmProtocols, XCB_ATOM_ATOM, 32, 1,
                      &_atoms->wmDeleteWindow);

  _contentView = xcb_generate_id(xcb);
  const uint32_t viewValues[] = {screen->black_pixel};
  xcb_create_window(xcb, XCB_COPY_FROM_PARENT, _contentView, _window, 0, 0, kInitialWidth,
                    kInitialHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL, viewValues);
  // The view stays mapped from here on; it is viewable only while its parent is, so showing or
  // hiding the window takes it along.
  xcb_map_window(xcb, _contentView);
  _contentWidth = kInitialWidth;
  _contentHeight = kInitialHeight;
  // Other clients (the video sink) get the view's id at once: it must exist on the server by then.
  Sync();
}

NativeMonitorWindow::~NativeMonitorWindow() {
  // xcb hands out events as malloc'ed memory, and those set aside by HasQueuedEvents belong to
  // this object until they are read.
  for (xcb_generic_event_t* event : _queuedEvents) std::free(event);
  // Takes the content view with it; the connection closes with its last owner.
  xcb_destroy_window(Connection(), _window);
  // The connection may live on with other owners, so without the flush the destroy request could
  // stay in the output buffer and the window on the screen.
  xcb_flush(Connection());
}

int NativeMonitorWindow::GetConnectionFd() const { return xcb_get_file_descriptor(Connection()); }

// Looks only at what libxcb has already read, without touching the socket. Such events no longer
// make the descriptor readable, so a caller that only polled it could sleep on them. Polling
// removes the event from libxcb's queue, hence the copy kept in `_queuedEvents`.
bool NativeMonitorWindow::HasQueuedEvents() {
  if (!_queuedEvents.empty()) return true;
  xcb_generic_event_t* event = xcb_poll_for_queued_event(Connection());
  if (!event) return false;
  _queuedEvents.push_back(event);
  return true;
}

NativeMonitorWindowEvents NativeMonitorWindow::ReadPendingEvents() {
  NativeMonitorWindowEvents events;
  // Events set aside earlier are older than those still in libxcb, so they go first to keep the
  // server's order.
  while (!_queuedEvents.empty()) {
    XcbReplyUp<xcb_generic_event_t> event(_queuedEvents.front());
    _queuedEvents.pop_front();
    HandleEvent(*event, &events);
  }
  while (XcbReplyUp<xcb_generic_event_t> event{xcb_poll_for_event(Connection())}) {
    HandleEvent(*event, &events);
  }
  // Asked after the loop, because polling returns null both when nothing is left and when the
  // connection has broken.
  events.connectionBroken = _connection->HasError();
  return events;
}

// Only raises flags, so many events of one kind merge into a single notice. A flag says that
// something may have changed, not what the new state is.
void NativeMonitorWindow::HandleEvent(const xcb_generic_event_t& event, NativeMonitorWindowEvents* events) {
  // The top bit marks events that another client sent (the window manager's synthetic ones).
  switch (event.response_type & 0x7F) {
    case 0: {
      // Requests sent without waiting for a reply report their failure here, as an event of type
      // 0. It is logged and changes no flag.
      const auto& error = reinterpret_cast<const xcb_generic_error_t&>(event);
      DebugLog("Tamsel::NativeMonitorWindow::HandleEvent: X error {} (request {}.{})", error.error_code,
               error.major_code, error.minor_code);
      break;
    }
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
      events->visibilityMayHaveChanged = true;
      break;
    case XCB_CONFIGURE_NOTIFY: {
      const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
      if (configure.window != _window) break;
      events->frameMayHaveChanged = true;
      // Only the size is taken from the event: inside a manager's frame its position may be
      // relative to that frame, so GetFrameQ asks the server instead.
      ResizeContentView(configure.width, configure.height);
      break;
    }
    case XCB_REPARENT_NOTIFY:
      // The window manager has put the window into its frame or taken it out, which moves the
      // outer edges even if the size stays.
      events->frameMayHaveChanged = true;
      break;
    case XCB_PROPERTY_NOTIFY: {
      const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (property.atom == _atoms->netWmState) events->fullScreenMayHaveChanged = true;
      if (property.atom == _atoms->netFrameExtents) events->frameMayHaveChanged = true;
      break;
    }
    case XCB_CLIENT_MESSAGE: {
      const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
      if (message.type == _atoms->wmProtocols && message.format == 32 &&
          message.data.data32[0] == _atoms->wmDeleteWindow) {
        events->closeRequested = true;
      }
      break;
    }
    default:
      break;
  }
}

void NativeMonitorWindow::ResizeContentView(uint16_t width, uint16_t height) {
  // SetFrame resizes the view at once, and the configure event that follows usually repeats the
  // same size; this drops the repeat. If the manager granted another size, the event corrects the
  // view.
  if (width == _contentWidth && height == _contentHeight) return;
  _contentWidth = width;
  _contentHeight = height;
  // The video sink follows its parent's size when it next draws.
  const uint32_t values[] = {width, height};
  xcb_configure_window(Connection(), _contentView, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                       values);
  xcb_flush(Connection());
}

void NativeMonitorWindow::Sync() {
  // The server handles a connection's requests in order, so any reply proves that the earlier ones
  // are done. This request is cheap and changes nothing; a null reply from a broken connection is
  // fine for free.
  std::free(xcb_get_input_focus_reply(Connection(), xcb_get_input_focus(Connection()), nullptr));
}

bool NativeMonitorWindow::IsVisible() {
  XcbReplyUp<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
      Connection(), xcb_get_window_attributes(Connection(), _window), nullptr));
  // Viewable means that the window and its ancestors are mapped. A window hidden behind others
  // still counts as visible.
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

void NativeMonitorWindow::OrderFront() {
  // A window manager may intercept both requests, so IsVisible can still be false right after this
  // returns; the map event tells when to ask again.
  xcb_map_window(Connection(), _window);
  const uint32_t stackMode[] = {XCB_STACK_MODE_ABOVE};
  xcb_configure_window(Connection(), _window, XCB_CONFIG_WINDOW_STACK_MODE, stackMode);
  xcb_flush(Connection());
}

void NativeMonitorWindow::OrderOut() {
  xcb_unmap_window(Connection(), _window);
  // A window manager learns of a withdrawal from this event, whether or not the window was mapped.
  xcb_unmap_notify_event_t unmap{};
  unmap.response_type = XCB_UNMAP_NOTIFY;
  unmap.event = _connection->GetRootWindow();
  unmap.window = _window;
  SendEventToRoot(Connection(), _connection->GetRootWindow(), &unmap, sizeof(unmap));
  xcb_flush(Connection());
}

// Reads at most 1024 values. A missing property, another format, an error and an empty list all
// come back as an empty vector, so callers need a single test.
std::vector<uint32_t> NativeMonitorWindow::ReadProperty32(xcb_window_t window, xcb_atom_t property,
                                                          xcb_atom_t type) {
  if (property == XCB_NONE) return {};
  xcb_generic_error_t* error = nullptr;
  XcbReplyUp<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      Connection(), xcb_get_property(Connection(), 0, window, property, type, 0, 1024), &error));
  // A window that is gone (a window manager's check window after it quit) answers with an error.
  std::free(error);
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  int count = xcb_get_property_value_length(reply.get()) / 4;
  return std::vector<uint32_t>(values, values + count);
}

// The outer frame, decorations included, in root coordinates; none when the server does not
// answer. Both requests go out before the first reply is awaited, which saves a round trip.
std::optional<ScreenRect> NativeMonitorWindow::GetFrameQ() {
  xcb_connection_t* xcb = Connection();
  xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(xcb, _window);
  xcb_translate_coordinates_cookie_t originCookie =
      xcb_translate_coordinates(xcb, _window, _connection->GetRootWindow(), 0, 0);
  XcbReplyUp<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(xcb, geometryCookie, nullptr));
  XcbReplyUp<xcb_translate_coordinates_reply_t> origin(
      xcb_translate_coordinates_reply(xcb, originCookie, nullptr));
  if (!geometry || !origin) return std::nullopt;
  // Left, right, top and bottom: what the window manager's frame adds around the window.
  std::vector<uint32_t> extents = ReadProperty32(_window, _atoms->netFrameExtents, XCB_ATOM_CARDINAL);
  // Without a window manager, or with one that does not publish extents, the window counts as
  // having no decorations.
  if (extents.size() != 4) extents.assign(4, 0);
  // With a content corner at (104, 74), a size of 960 x 540 and extents 4, 4, 24, 4, the frame is
  // (100, 50) with 968 x 568.
  return ScreenRect{origin->dst_x - static_cast<int32_t>(extents[0]),
                    origin->dst_y - static_cast<int32_t>(extents[2]),
                    geometry->width + static_cast<int32_t>(extents[0] + extents[1]),
                    geometry->height + static_cast<int32_t>(extents[2] + extents[3])};
}

// The reverse of GetFrameQ for the size: the frame includes decorations, the X window does not.
// The position goes out as the frame's corner, which the gravity below makes the manager honour.
void NativeMonitorWindow::SetFrame(const ScreenRect& frame) {
  std::vector<uint32_t> extents = ReadProperty32(_window, _atoms->netFrameExtents, XCB_ATOM_CARDINAL);
  if (extents.size() != 4) extents.assign(4, 0);
  int16_t x = ClampToInt16(frame.x);
  int16_t y = ClampToInt16(frame.y);
  // The extents are unsigned; the 64-bit subtraction can go below zero instead of wrapping, and
  // the clamp then takes over. A width of 968 with extents 4 and 4 gives 960.
  uint16_t width = ClampToSize(int64_t{frame.width} - extents[0] - extents[1]);
  uint16_t height = ClampToSize(int64_t{frame.height} - extents[2] - extents[3]);

  // With the default (north-west) gravity a window manager puts its frame's corner at the
  // position asked for, and the flags tell it that the position is meant, not a suggestion.
  std::array<uint32_t, kSizeHintsLength> hints{};
  hints[0] = kSizeHintsUserPosition | kSizeHintsUserSize | kSizeHintsProgramPosition |
             kSizeHintsProgramSize | kSizeHintsWindowGravity;
  hints[1] = static_cast<uint32_t>(x);
  hints[2] = static_cast<uint32_t>(y);
  hints[3] = width;
  hints[4] = height;
  hints[kSizeHintsGravityIndex] = XCB_GRAVITY_NORTH_WEST;
  // Written before the configure request, so that a manager handling that request already finds
  // the new hints.
  xcb_change_property(Connection(), XCB_PROP_MODE_REPLACE, _window, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, static_cast<uint32_t>(hints.size()), hints.data());

  const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), width, height};
  xcb_configure_window(Connection(), _window,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                           XCB_CONFIG_WINDOW_HEIGHT,
                       values);
  // The view follows at once rather than with the configure event, so it has its new size even if
  // no events are being read.
  ResizeContentView(width, height);
  xcb_flush(Connection());
}

std::vector<std::shared_ptr<NativeScreen>> NativeMonitorWindow::ListScreenSps() {
  // A failed listing becomes an empty one, which GetScreenSpQ then answers with null.
  return ListNativeScreenSpsQ(_connection).value_or(std::vector<std::shared_ptr<NativeScreen>>{});
}

// Picks the screen that shares the largest area with the frame. A 1000 x 540 frame lying 600 wide
// on one screen and 400 on the next compares 324000 with 216000 and takes the first.
std::shared_ptr<NativeScreen> NativeMonitorWindow::GetScreenSpQ() {
  std::optional<ScreenRect> frameQ = GetFrameQ();
  if (!frameQ) return nullptr;
  std::shared_ptr<NativeScreen> best;
  int64_t bestArea = 0;
  for (const std::shared_ptr<NativeScreen>& screen : ListScreenSps()) {
    std::optional<ScreenRect> screenFrameQ = screen->GetFrameQ();
    if (!screenFrameQ) continue;
    std::optional<ScreenRect> overlapQ = IntersectScreenRectsQ(*frameQ, *screenFrameQ);
    int64_t area = overlapQ ? int64_t{overlapQ->width} * overlapQ->height : 0;
    // Strictly greater: of equal overlaps the screen listed first wins, and one without overlap is
    // never chosen, so a window outside the screens gives null.
    if (area > bestArea) {
      best = screen;
      bestArea = area;
    }
  }
  return best;
}

// Asks the server anew on each call instead of remembering the answer, since a window manager can
// start, quit or be replaced while the window exists.
bool NativeMonitorWindow::HasSeparateFullScreenMode() {
  xcb_window_t root = _connection->GetRootWindow();
  std::vector<uint32_t> check = ReadProperty32(root, _atoms->netSupportingWmCheck, XCB_ATOM_WINDOW);
  if (check.empty()) return false;
  // A manager that quit leaves its root property behind; its check window names itself only while
  // it lives.
  std::vector<uint32_t> self = ReadProperty32(check[0], _atoms->netSupportingWmCheck, XCB_ATOM_WINDOW);
  if (self.empty() || self[0] != check[0]) return false;
  std::vector<uint32_t> supported = ReadProperty32(root, _atoms->netSupported, XCB_ATOM_ATOM);
  // A live manager is not enough: it must also list the full screen state among the features it
  // supports.
  return std::find(supported.begin(), supported.end(), _atoms->netWmStateFullscreen) != supported.end();
}

// Reads the state that is set on the window, not what was last requested; after
// RequestSeparateFullScreen it changes only once the manager has acted, which arrives as
// fullScreenMayHaveChanged.
bool NativeMonitorWindow::IsSeparateFullScreen() {
  std::vector<uint32_t> states = ReadProperty32(_window, _atoms->netWmState, XCB_ATOM_ATOM);
  return std::find(states.begin(), states.end(), _atoms->netWmStateFullscreen) != states.end();
}

bool NativeMonitorWindow::IsFullScreen() {
  // Without such a manager the missing title bar alone decides, whatever the window's size.
  return HasSeparateFullScreenMode() ? IsSeparateFullScreen() : !_isTitled;
}

void NativeMonitorWindow::RequestSeparateFullScreen(bool fullScreen) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = _window;
  message.type = _atoms->netWmState;
  message.data.data32[0] = fullScreen ? kNetWmStateAdd : kNetWmStateRemove;
  message.data.data32[1] = _atoms->netWmStateFullscreen;
  message.data.data32[3] = kNetWmSourceApplication;
  // Goes to the root, where the window manager listens, because the manager is the one to change
  // the state. This is a request that it may ignore.
  SendEventToRoot(Connection(), _connection->GetRootWindow(), &message, sizeof(message));
  xcb_flush(Connection());
}

void NativeMonitorWindow::SetTitled(bool titled) {
  // Remembered here because IsFullScreen needs it even when no window manager reads the hints.
  _isTitled = titled;
  // The flags name only the decorations field, so the zeros in the other fields are not taken as
  // settings.
  const uint32_t hints[] = {kMotifHintsDecorations, 0, titled ? 1u : 0u, 0, 0};
  xcb_change_property(Connection(), XCB_PROP_MODE_REPLACE, _window, _atoms->motifWmHints,
                      _atoms->motifWmHints, 32, 5, hints);
  xcb_flush(Connection());
}

}  // namespace Tamsel
