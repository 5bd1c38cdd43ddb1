// What the X server says about windows and displays: the shareable content, a window's state, and
// the display a window lies on.
//
// Requests for many windows go out together and their replies are collected afterwards, so a
// listing costs one round trip, not one per window and property.
#include <unistd.h>
#include <xcb/res.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "01-Base1/XcbReply-Linux.h"
#include "06-Common/GuiStreamerX11-Linux.h"

namespace Tamsel::GuiStreamer {

namespace {

// Window layers of the other kinds of windows; only "not 0" and "not 8" matter to the filter.
constexpr int kFloatingWindowLayer = 3;
// Returned by MakeWindowLayer for panels and docks. It stays clear of 0 and 8, so the filter never
// takes a dock for an ordinary or a modal window.
constexpr int kDockWindowLayer = 20;
constexpr int kPopUpMenuWindowLayer = 101;

// Longest property read, in 32-bit units: titles and atom lists are far shorter.
constexpr uint32_t kMaxPropertyLength = 4096;

// Sends all N requests before it waits for the first reply, so the whole list costs one round
// trip. A request that fails leaves XCB_NONE in its target. Contains never matches that value, and
// ListTopLevelWindows takes it to mean that there is no stacking list to ask for.
template <size_t N>
void InternAtoms(xcb_connection_t* connection, const std::array<std::pair<const char*, xcb_atom_t*>, N>& atoms) {
  std::array<xcb_intern_atom_cookie_t, N> cookies;
  for (size_t i = 0; i < N; ++i) {
    // The 0 is only_if_exists: the server creates a name it does not know yet. An atom is
    // therefore valid even if the window manager that uses it starts later.
    cookies[i] = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(atoms[i].first)), atoms[i].first);
  }
  for (size_t i = 0; i < N; ++i) {
    XcbReplyUp<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookies[i], nullptr));
    *atoms[i].second = reply ? reply->atom : XCB_NONE;
  }
}

// Only sends the request; TakeProperty or one of its wrappers must collect the cookie. The first 0
// keeps the property on the window, the second reads from its start. A value above 4096 units,
// which is 16384 bytes, arrives cut off at that length.
xcb_get_property_cookie_t RequestProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                          xcb_atom_t type) {
  return xcb_get_property(connection, 0, window, property, type, 0, kMaxPropertyLength);
}

using PropertyReplyUp = XcbReplyUp<xcb_get_property_reply_t>;

// Folds a failed request, a missing property, a wrong type and an empty value into nullptr, so
// that callers have one case to check. The null error argument makes xcb free an error itself, for
// example when the window was destroyed after the request went out.
PropertyReplyUp TakeProperty(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
  PropertyReplyUp reply(xcb_get_property_reply(connection, cookie, nullptr));
  // A property that is missing comes back as type None; one of another type than asked, empty.
  if (reply && (reply->type == XCB_NONE || xcb_get_property_value_length(reply.get()) == 0)) return nullptr;
  return reply;
}

// Gives the bytes as they came, without checking their encoding. Since TakeProperty drops empty
// values, a returned string has at least one byte.
std::optional<std::string> TakeTextProperty(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
  PropertyReplyUp reply = TakeProperty(connection, cookie);
  if (!reply || reply->format != 8) return std::nullopt;
  // The value in the reply has no terminating zero, so the string must be built from pointer and
  // length.
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

// The 32-bit values of a property (atoms, windows, cardinals).
std::vector<uint32_t> TakeCardinalsProperty(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
  PropertyReplyUp reply = TakeProperty(connection, cookie);
  // Format is the size of one item in bits. Items of 8 or 16 bits would be misread through the
  // 32-bit pointer below, so they count as no values.
  if (!reply || reply->format != 32) return {};
  const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  // The reply gives its length in bytes: three atoms arrive as 12 bytes and make three values. The
  // copy is needed because the values live inside the reply, which is freed on return.
  return std::vector<uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

// XCB_NONE stands for an atom that could not be interned. Without the first test it would match a
// None entry in the list and give a window a state or type it does not have.
bool Contains(const std::vector<xcb_atom_t>& atoms, xcb_atom_t atom) {
  return atom != XCB_NONE && std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

// Waits for the server, so ListShareableContent calls it once for a listing and not for each
// window. The presence check comes first because a request to an extension the server lacks would
// be an error for the connection.
bool HasResourceExtension(xcb_connection_t* connection) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_res_id);
  if (!extension || !extension->present) return false;
  // Client ids, with the process of a client, came with version 1.2.
  XcbReplyUp<xcb_res_query_version_reply_t> version(
      xcb_res_query_version_reply(connection, xcb_res_query_version(connection, 1, 2), nullptr));
  // The major number decides before the minor one: 1.1 is too old, 1.2 will do, and so will 2.0,
  // although its minor number is less than 2.
  return version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
}

// Any resource id names its client to the server, so the window's own id is enough to ask for the
// client's process.
xcb_res_query_client_ids_cookie_t RequestClientProcess(xcb_connection_t* connection, xcb_window_t window) {
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  return xcb_res_query_client_ids(connection, 1, &spec);
}

// The process of the client that created the window, as the server knows it: only for clients on
// this machine.
std::optional<pid_t> TakeClientProcess(xcb_connection_t* connection, xcb_res_query_client_ids_cookie_t cookie) {
  XcbReplyUp<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(connection, cookie, nullptr));
  if (!reply) return std::nullopt;
  for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem; xcb_res_client_id_value_next(&ids)) {
    // The length is in bytes, and the check keeps the read below inside the reply: a process id
    // takes one 32-bit value, so an entry with fewer than 4 bytes is passed over.
    if (ids.data->spec.mask == XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID && ids.data->length >= 4) {
      return static_cast<pid_t>(*xcb_res_client_id_value_value(ids.data));
    }
  }
  return std::nullopt;
}

// Whose window it is. _NET_WM_PID is the client's own claim, which any program can make; the X
// server's record of the client that created the window is the proof. A window whose claim the
// server contradicts belongs to nobody we know of.
std::optional<pid_t> MakeOwningProcessIdQ(std::optional<pid_t> serverProcessIdQ, const std::vector<uint32_t>& netWmPid) {
  // The claim alone is not accepted. When the server gives no process, because the client is
  // remote or the extension is too old, the window stays without an owner whatever _NET_WM_PID
  // says.
  if (!serverProcessIdQ) return std::nullopt;
  // A missing claim is no contradiction. With 500 from the server, a claim of 500 or none gives
  // 500, while a claim of 700 gives no owner.
  if (!netWmPid.empty() && static_cast<pid_t>(netWmPid.front()) != *serverProcessIdQ) return std::nullopt;
  return serverProcessIdQ;
}

// Top-level client windows, bottom to top: the window manager's stacking list, or the root's
// children when no window manager keeps one.
std::vector<xcb_window_t> ListTopLevelWindows(xcb_connection_t* connection, xcb_window_t root, const X11Atoms& atoms) {
  // Both sources list the lowest window first, so the caller can reverse either one. Each is a
  // round trip of its own, since the windows must be known before anything can be asked about
  // them.
  if (atoms.netClientListStacking != XCB_NONE) {
    std::vector<uint32_t> stacking = TakeCardinalsProperty(
        connection, RequestProperty(connection, root, atoms.netClientListStacking, XCB_ATOM_WINDOW));
    if (!stacking.empty()) return stacking;
  }
  XcbReplyUp<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree.get()));
}

// The cookies of one window between SendWindowRequests and TakeWindowInfo. Each cookie must be
// redeemed exactly once, on the connection that issued it; a reply nobody takes stays queued in
// the connection.
struct WindowRequests {
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t position;
  xcb_get_property_cookie_t netWmPid;
  xcb_get_property_cookie_t netWmName;
  xcb_get_property_cookie_t wmName;
  xcb_get_property_cookie_t windowType;
  xcb_get_property_cookie_t windowState;
  xcb_get_property_cookie_t transientFor;
  // Empty when the server cannot tell client processes. No request was sent then, so there is no
  // reply to wait for.
  std::optional<xcb_res_query_client_ids_cookie_t> clientProcessQ;
};

WindowRequests SendWindowRequests(xcb_connection_t* connection, const X11Atoms& atoms, xcb_window_t root,
                                  xcb_window_t window, bool hasResourceExtension) {
  WindowRequests requests;
  requests.attributes = xcb_get_window_attributes(connection, window);
  requests.geometry = xcb_get_geometry(connection, window);
  // Geometry gives a position relative to the parent, which may be a frame the window manager put
  // around the window. Translating the window's own corner 0, 0 to the root gives its place on the
  // whole screen.
  requests.position = xcb_translate_coordinates(connection, window, root, 0, 0);
  requests.netWmPid = RequestProperty(connection, window, atoms.netWmPid, XCB_ATOM_CARDINAL);
  requests.netWmName = RequestProperty(connection, window, atoms.netWmName, atoms.utf8String);
  // WM_NAME can be of type STRING or COMPOUND_TEXT, among others. Asking for one type would bring
  // back an empty value for the rest.
  requests.wmName = RequestProperty(connection, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
  requests.windowType = RequestProperty(connection, window, atoms.netWmWindowType, XCB_ATOM_ATOM);
  requests.windowState = RequestProperty(connection, window, atoms.netWmState, XCB_ATOM_ATOM);
  requests.transientFor = RequestProperty(connection, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
  if (hasResourceExtension) requests.clientProcessQ = RequestClientProcess(connection, window);
  return requests;
}

// Every reply is taken, also of a window that turns out not to be listed, so none is left behind.
std::optional<NativeWindowInfo> TakeWindowInfo(xcb_connection_t* connection, const X11Atoms& atoms,
                                               xcb_window_t window, const WindowRequests& requests) {
  // From here on the calls wait. The first one flushes the requests and blocks, and the later
  // replies have mostly arrived by then. A null reply for a window destroyed in between is
  // expected.
  XcbReplyUp<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(connection, requests.attributes, nullptr));
  XcbReplyUp<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, requests.geometry, nullptr));
  XcbReplyUp<xcb_translate_coordinates_reply_t> position(
      xcb_translate_coordinates_reply(connection, requests.position, nullptr));
  std::vector<uint32_t> netWmPid = TakeCardinalsProperty(connection, requests.netWmPid);
  std::optional<std::string> netWmName = TakeTextProperty(connection, requests.netWmName);
  // The title only serves its prefix and whether it is empty: the bytes of WM_NAME are taken as
  // they are, whatever its encoding.
  std::optional<std::string> wmName = TakeTextProperty(connection, requests.wmName);
  std::vector<xcb_atom_t> windowTypes = TakeCardinalsProperty(connection, requests.windowType);
  std::vector<xcb_atom_t> windowStates = TakeCardinalsProperty(connection, requests.windowState);
  bool isTransient = !TakeCardinalsProperty(connection, requests.transientFor).empty();
  std::optional<pid_t> serverProcessIdQ;
  if (requests.clientProcessQ) serverProcessIdQ = TakeClientProcess(connection, *requests.clientProcessQ);

  // Destroyed meanwhile, input only, not shown (onscreen windows only), or a desktop background.
  if (!attributes || !geometry || !position) return std::nullopt;
  if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return std::nullopt;
  // Viewable means that the window and all its ancestors are mapped, so a window that its window
  // manager unmaps when minimised is left out here.
  if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
  if (Contains(windowTypes, atoms.netWmWindowTypeDesktop)) return std::nullopt;

  NativeWindowInfo info;
  info.windowId = window;
  info.owningProcessIdQ = MakeOwningProcessIdQ(serverProcessIdQ, netWmPid);
  // An empty _NET_WM_NAME was already turned into a missing one, so it falls back to WM_NAME as
  // well. With neither present the title stays empty and the window is still listed.
  info.titleQ = netWmName ? netWmName : wmName;
  info.windowLayer = MakeWindowLayer(atoms, windowTypes, windowStates, isTransient, attributes->override_redirect);
  // A window can be mapped and still be marked hidden by its window manager, so this says more
  // than the map state checked above.
  info.isActive = !Contains(windowStates, atoms.netWmStateHidden);
  // The position is in root coordinates and the size is that of the window's inside, without an X
  // border or the window manager's frame. QueryWindowState builds its frame the same way, so the
  // two can be compared.
  info.frame = NativeRect{position->dst_x, position->dst_y, geometry->width, geometry->height};
  return info;
}

int64_t IntersectionArea(const NativeRect& a, const NativeRect& b) {
  int64_t width = std::min<int64_t>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  int64_t height = std::min<int64_t>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  // Both sides must be positive: for rectangles apart in both directions the two differences are
  // negative and their product would look like an area. Rectangles that merely touch give 0.
  return width > 0 && height > 0 ? width * height : 0;
}

}  // namespace

// The atoms are numbers of this one X server, so they may only be used on connections to the same
// server.
X11Atoms InternX11Atoms(xcb_connection_t* connection) {
  X11Atoms atoms;
  // The count must match the list. With a larger number the remaining entries would hold null
  // names, which InternAtoms passes to strlen.
  InternAtoms<19>(connection, {{
                                  {"_NET_CLIENT_LIST_STACKING", &atoms.netClientListStacking},
                                  {"_NET_WM_PID", &atoms.netWmPid},
                                  {"_NET_WM_NAME", &atoms.netWmName},
                                  {"UTF8_STRING", &atoms.utf8String},
                                  {"_NET_WM_STATE", &atoms.netWmState},
                                  {"_NET_WM_STATE_HIDDEN", &atoms.netWmStateHidden},
                                  {"_NET_WM_STATE_MODAL", &atoms.netWmStateModal},
                                  {"_NET_WM_WINDOW_TYPE", &atoms.netWmWindowType},
                                  {"_NET_WM_WINDOW_TYPE_DESKTOP", &atoms.netWmWindowTypeDesktop},
                                  {"_NET_WM_WINDOW_TYPE_DOCK", &atoms.netWmWindowTypeDock},
                                  {"_NET_WM_WINDOW_TYPE_DIALOG", &atoms.netWmWindowTypeDialog},
                                  {"_NET_WM_WINDOW_TYPE_UTILITY", &atoms.netWmWindowTypeUtility},
                                  {"_NET_WM_WINDOW_TYPE_TOOLBAR", &atoms.netWmWindowTypeToolbar},
                                  {"_NET_WM_WINDOW_TYPE_MENU", &atoms.netWmWindowTypeMenu},
                                  {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", &atoms.netWmWindowTypeDropdownMenu},
                                  {"_NET_WM_WINDOW_TYPE_POPUP_MENU", &atoms.netWmWindowTypePopupMenu},
                                  {"_NET_WM_WINDOW_TYPE_TOOLTIP", &atoms.netWmWindowTypeTooltip},
                                  {"_NET_WM_WINDOW_TYPE_NOTIFICATION", &atoms.netWmWindowTypeNotification},
                                  {"_NET_WM_WINDOW_TYPE_COMBO", &atoms.netWmWindowTypeCombo},
                              }});
  return atoms;
}

// Works on values already fetched and asks the server nothing. For example, a dialog that is
// transient gets kModalWindowLayer, a dialog that is neither transient nor modal gets 0, and a
// dock gets 20.
int MakeWindowLayer(const X11Atoms& atoms, const std::vector<xcb_atom_t>& windowTypes,
                    const std::vector<xcb_atom_t>& windowStates, bool isTransient, bool isOverrideRedirect) {
  // Override-redirect windows, such as menus and tooltips, bypass the window manager. They are
  // sorted out first, so their type list has no say.
  if (isOverrideRedirect) return kPopUpMenuWindowLayer;
  bool isModal = Contains(windowStates, atoms.netWmStateModal);
  // The first type the list names that we know decides; the rest are fallbacks for older readers.
  for (xcb_atom_t type : windowTypes) {
    // An atom that failed to intern is XCB_NONE too and would compare equal to a None entry in one
    // of the tests below.
    if (type == XCB_NONE) continue;
    // A plain dialog returns 0 here instead of going on, so that a later fallback type in the list
    // cannot change the result.
    if (type == atoms.netWmWindowTypeDialog) return isModal || isTransient ? kModalWindowLayer : 0;
    if (type == atoms.netWmWindowTypeDock) return kDockWindowLayer;
    if (type == atoms.netWmWindowTypeUtility || type == atoms.netWmWindowTypeToolbar ||
        type == atoms.netWmWindowTypeMenu) {
      return kFloatingWindowLayer;
    }
    if (type == atoms.netWmWindowTypeDropdownMenu || type == atoms.netWmWindowTypePopupMenu ||
        type == atoms.netWmWindowTypeTooltip || type == atoms.netWmWindowTypeNotification ||
        type == atoms.netWmWindowTypeCombo) {
      return kPopUpMenuWindowLayer;
    }
  }
  // Without a known type only the modal state counts; being transient raises a window's layer only
  // when it is a dialog.
  return isModal ? kModalWindowLayer : 0;
}

// Finds the windows, sends the requests for all of them, then takes the replies window by window.
// Windows come out front to back, and applications in the order in which their frontmost listed
// window appears.
NativeShareableContent ListShareableContent(const std::shared_ptr<X11Connection>& x11Connection,
                                            const X11Atoms& atoms) {
  xcb_connection_t* connection = x11Connection->Get();
  xcb_window_t root = x11Connection->GetRootWindow();
  std::vector<xcb_window_t> windows = ListTopLevelWindows(connection, root, atoms);
  std::reverse(windows.begin(), windows.end());  // front to back
  bool hasResourceExtension = HasResourceExtension(connection);

  std::vector<WindowRequests> requests;
  requests.reserve(windows.size());
  // No reply may be taken inside this loop: waiting for one would turn the single round trip into
  // one for each window.
  for (xcb_window_t window : windows) {
    requests.push_back(SendWindowRequests(connection, atoms, root, window, hasResourceExtension));
  }
  NativeShareableContent content;
  for (size_t i = 0; i < windows.size(); ++i) {
    // Requests and windows share their index, so a window is read with its own cookies. A window
    // that is not listed is skipped only after its replies were taken.
    std::optional<NativeWindowInfo> info = TakeWindowInfo(connection, atoms, windows[i], requests[i]);
    if (!info) continue;
    if (info->owningProcessIdQ) {
      pid_t owner = *info->owningProcessIdQ;
      bool isKnown = std::any_of(content.applications.begin(), content.applications.end(),
                                 [owner](const NativeRunningApplication& application) {
                                   return application.processId == owner;
                                 });
      // Several windows of one process make one application entry. A window without a proven owner
      // adds none but is still listed below.
      if (!isKnown) content.applications.push_back(NativeRunningApplication{owner});
    }
    content.windows.push_back(std::move(*info));
  }
  // If the displays cannot be listed, the content carries an empty list and the windows found are
  // kept.
  content.displays = ListNativeScreenSpsQ(x11Connection).value_or(std::vector<NativeScreenSp>{});
  return content;
}

// Starting at area 0 and asking for more leaves the result empty for a frame outside every screen,
// and lets the earlier screen win a tie. A frame at x 1800, 400 wide and 300 high, on two screens
// of 1920 side by side covers 36000 and 84000, so index 1 wins.
std::optional<size_t> FindLargestOverlapQ(const std::vector<NativeRect>& screenFrames, const NativeRect& frame) {
  std::optional<size_t> bestQ;
  int64_t bestArea = 0;
  for (size_t i = 0; i < screenFrames.size(); ++i) {
    int64_t area = IntersectionArea(screenFrames[i], frame);
    if (area > bestArea) {
      bestArea = area;
      bestQ = i;
    }
  }
  return bestQ;
}

// The frames keep one entry for each screen, in the same order, so that the index found can be
// used on the screens. A vanished display therefore gets an empty entry instead of being left out.
NativeScreenSp FindScreenOfFrame(const std::vector<NativeScreenSp>& screens, const NativeRect& frame) {
  std::vector<NativeRect> frames;
  for (const NativeScreenSp& screen : screens) {
    // A display that is gone meanwhile shows nothing.
    ScreenRect screenFrame = screen->GetFrameQ().value_or(ScreenRect{});
    frames.push_back(NativeRect{screenFrame.x, screenFrame.y, screenFrame.width, screenFrame.height});
  }
  std::optional<size_t> indexQ = FindLargestOverlapQ(frames, frame);
  // A window that lies on no display gives a null screen, which callers must expect.
  return indexQ ? screens[*indexQ] : nullptr;
}

// Sends its four requests before taking a reply, so a call costs one round trip. It blocks until
// the server has answered.
X11WindowState QueryWindowState(const X11Connection& x11Connection, const X11Atoms& atoms, xcb_window_t window) {
  xcb_connection_t* connection = x11Connection.Get();
  auto attributesCookie = xcb_get_window_attributes(connection, window);
  auto geometryCookie = xcb_get_geometry(connection, window);
  auto positionCookie = xcb_translate_coordinates(connection, window, x11Connection.GetRootWindow(), 0, 0);
  auto stateCookie = RequestProperty(connection, window, atoms.netWmState, XCB_ATOM_ATOM);
  XcbReplyUp<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(connection, attributesCookie, nullptr));
  XcbReplyUp<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, geometryCookie, nullptr));
  XcbReplyUp<xcb_translate_coordinates_reply_t> position(
      xcb_translate_coordinates_reply(connection, positionCookie, nullptr));
  std::vector<xcb_atom_t> windowStates = TakeCardinalsProperty(connection, stateCookie);

  X11WindowState state;
  // All four replies are collected before this check, so an early return leaves none queued. For a
  // window that is gone only isGone is set, and the other fields keep their defaults.
  if (!attributes || !geometry || !position) {
    state.isGone = true;
    return state;
  }
  state.frame = NativeRect{position->dst_x, position->dst_y, geometry->width, geometry->height};
  state.isViewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  state.isHidden = Contains(windowStates, atoms.netWmStateHidden);
  return state;
}

}  // namespace Tamsel::GuiStreamer
