/*
 * Lets tests watch and drive the panel from outside its process. X11Desktop finds, measures,
 * captures and operates windows through an X connection, ScreenPicture examines the captured
 * pixels, and PanelTestServer answers at the address the panel loads. The desktop's queries wait
 * for the X server's reply, while its actions only flush the request, so their effect may come
 * after they return. The web server's handlers run on its worker threads and share the pages, the
 * request log and the stop flag with the test under one mutex.
 */
#include "PanelAppTesting.h"

#include <civetweb.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Tamsel::Testing {
namespace {

// WM_SIZE_HINTS: flags, then x, y, width, height, then the minimum and maximum sizes.
constexpr std::uint32_t kMinimumSizeFlag = 1u << 4;
constexpr std::uint32_t kMaximumSizeFlag = 1u << 5;
// Counted in 32-bit words: the flags are word 0 and x, y, width and height words 1 to 4, so the
// minimum size is words 5 and 6 and the maximum words 7 and 8.
constexpr int kSizeHintsMinimumIndex = 5;
constexpr int kSizeHintsMaximumIndex = 7;

// xcb allocates replies with malloc and leaves them to the caller, so they need free, not delete.
template <typename Reply>
struct FreeReply {
  void operator()(Reply* reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyUp = std::unique_ptr<Reply, FreeReply<Reply>>;

}  // namespace

// A pixel counts only if all three channels are within the tolerance: for a red of 10 and a
// tolerance of 2, reds from 8 to 12 pass. One matching pixel in a 2 by 2 picture gives 0.25; an
// empty picture gives 0 instead of dividing by zero.
double ScreenPicture::ShareOf(Rgb colour, int tolerance) const {
  if (width == 0 || height == 0) return 0;
  std::size_t matching = 0;
  for (std::size_t index = 0; index + 2 < rgb.size(); index += 3) {
    if (std::abs(rgb[index] - colour.red) <= tolerance &&
        std::abs(rgb[index + 1] - colour.green) <= tolerance &&
        std::abs(rgb[index + 2] - colour.blue) <= tolerance) {
      ++matching;
    }
  }
  return static_cast<double>(matching) / (static_cast<double>(width) * height);
}

bool ScreenPicture::SavePng(const std::string& path) const {
  if (width == 0 || height == 0) return false;
  // The pixbuf borrows the picture's bytes and is given no function to free them; rows are packed,
  // three bytes a pixel without padding.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height,
                                               width * 3, nullptr, nullptr);
  bool isSaved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return isSaved;
}

X11Desktop::X11Desktop(const std::string& display) {
  int screenNumber = 0;
  _connection = xcb_connect(display.c_str(), &screenNumber);
  // xcb_connect returns an object even on failure, and that one must be disconnected too. The null
  // left behind tells the destructor that nothing is open.
  if (xcb_connection_has_error(_connection)) {
    xcb_disconnect(_connection);
    _connection = nullptr;
    return;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(_connection));
  // The display's text may name a screen: ":0.1" gives 1, so the iterator steps once.
  for (int index = 0; index < screenNumber; ++index) xcb_screen_next(&screens);
  _root = screens.data->root;
}

X11Desktop::~X11Desktop() {
  if (_connection) xcb_disconnect(_connection);
}

// Makes the atom if no client has used the name yet; XCB_ATOM_NONE means that the request failed.
xcb_atom_t X11Desktop::Atom(const char* name) {
  ReplyUp<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(_connection, xcb_intern_atom(_connection, 0, std::strlen(name), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Looks only at the root's direct children, in stacking order from the bottom up; without a
// process id, every viewable one is returned.
std::vector<xcb_window_t> X11Desktop::FindWindows(std::optional<pid_t> pidQ) {
  std::vector<xcb_window_t> windows;
  ReplyUp<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(_connection, xcb_query_tree(_connection, _root), nullptr));
  if (!tree) return windows;
  xcb_atom_t pidAtom = Atom("_NET_WM_PID");
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int index = 0; index < xcb_query_tree_children_length(tree.get()); ++index) {
    xcb_window_t window = children[index];
    ReplyUp<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        _connection, xcb_get_window_attributes(_connection, window), nullptr));
    // A window may vanish after the tree was read; its missing reply just leaves it out.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    if (!pidQ) {
      windows.push_back(window);
      continue;
    }
    ReplyUp<xcb_get_property_reply_t> property(xcb_get_property_reply(
        _connection, xcb_get_property(_connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    // One 32-bit value is asked for, so any other length means that the window states no usable
    // process id.
    if (!property || xcb_get_property_value_length(property.get()) != 4) continue;
    if (*static_cast<std::uint32_t*>(xcb_get_property_value(property.get())) ==
        static_cast<std::uint32_t>(*pidQ)) {
      windows.push_back(window);
    }
  }
  return windows;
}

std::optional<WindowGeometry> X11Desktop::GeometryQ(xcb_window_t window) {
  ReplyUp<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(_connection, xcb_get_geometry(_connection, window), nullptr));
  // A window's own geometry is relative to its parent, so its top left corner is translated to
  // root coordinates.
  ReplyUp<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
      _connection, xcb_translate_coordinates(_connection, window, _root, 0, 0), nullptr));
  if (!geometry || !origin) return std::nullopt;
  return WindowGeometry{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

WindowSizeLimits X11Desktop::SizeLimits(xcb_window_t window) {
  WindowSizeLimits limits;
  ReplyUp<xcb_get_property_reply_t> property(xcb_get_property_reply(
      _connection,
      xcb_get_property(_connection, 0, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18),
      nullptr));
  // The last word read below is number 8, so nine words must be there; otherwise neither limit is
  // set.
  if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 9 * 4)
    return limits;
  const auto* hints = static_cast<const std::int32_t*>(xcb_get_property_value(property.get()));
  auto flags = static_cast<std::uint32_t>(hints[0]);
  if (flags & kMinimumSizeFlag) {
    limits.minimumQ = {hints[kSizeHintsMinimumIndex], hints[kSizeHintsMinimumIndex + 1]};
  }
  if (flags & kMaximumSizeFlag) {
    limits.maximumQ = {hints[kSizeHintsMaximumIndex], hints[kSizeHintsMaximumIndex + 1]};
  }
  return limits;
}

// Reads the root window, so whatever covers the area is in the picture too. On failure the picture
// stays empty, which ShareOf and SavePng handle.
ScreenPicture X11Desktop::Capture(const WindowGeometry& area) {
  ScreenPicture picture;
  ReplyUp<xcb_get_image_reply_t> image(
      xcb_get_image_reply(_connection,
                          xcb_get_image(_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, _root, area.x, area.y,
                                        area.width, area.height, ~0u),
                          nullptr));
  // Xvfb's 24-bit screens keep 32 bits a pixel: blue, green, red, unused.
  if (!image || image->depth != 24 ||
      xcb_get_image_data_length(image.get()) != area.width * area.height * 4) {
    return picture;
  }
  const std::uint8_t* pixels = xcb_get_image_data(image.get());
  picture.width = area.width;
  picture.height = area.height;
  picture.rgb.resize(static_cast<std::size_t>(area.width) * area.height * 3);
  // Turns four bytes into three and reverses their order: pixel 1 takes its red from byte 6, green
  // from 5 and blue from 4, and fills bytes 3 to 5.
  for (std::size_t pixel = 0; pixel < picture.rgb.size() / 3; ++pixel) {
    picture.rgb[pixel * 3] = pixels[pixel * 4 + 2];
    picture.rgb[pixel * 3 + 1] = pixels[pixel * 4 + 1];
    picture.rgb[pixel * 3 + 2] = pixels[pixel * 4];
  }
  return picture;
}

xcb_window_t X11Desktop::MakeFocusableWindow() {
  xcb_window_t window = xcb_generate_id(_connection);
  xcb_create_window(_connection, XCB_COPY_FROM_PARENT, window, _root, 0, 0, 40, 40, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  // X gives the focus only to a viewable window, so it has to be mapped before Focus is used on
  // it.
  xcb_map_window(_connection, window);
  xcb_flush(_connection);
  return window;
}

void X11Desktop::Focus(xcb_window_t window) {
  xcb_set_input_focus(_connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  xcb_flush(_connection);
}

void X11Desktop::Move(xcb_window_t window, int x, int y) {
  // Negative coordinates survive the cast: the X server reads the low 16 bits as a signed number,
  // so -10 arrives as -10.
  const std::uint32_t position[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  xcb_configure_window(_connection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
  xcb_flush(_connection);
}

// Asks the window to close, as a window manager does, instead of destroying it. GTK turns the
// message into a delete-event, on which MainWindow saves its position.
void X11Desktop::Close(xcb_window_t window) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = Atom("WM_PROTOCOLS");
  message.data.data32[0] = Atom("WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(_connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(_connection);
}

void X11Desktop::Click(int x, int y) {
  // The zero detail makes the motion absolute; the press and release of button 1 then happen where
  // the pointer stands.
  xcb_test_fake_input(_connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, _root, x, y, 0);
  xcb_test_fake_input(_connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, _root, 0, 0, 0);
  xcb_test_fake_input(_connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, _root, 0, 0, 0);
  xcb_flush(_connection);
}

PanelTestServer::PanelTestServer(std::string panelPage, PanelBehaviour behaviour)
    : _behaviour(behaviour), _pages{{"/panel/", std::move(panelPage)}} {
  // A hanging request holds its thread until the server stops, so other requests need the
  // remaining ones.
  const char* options[] = {"listening_ports", "127.0.0.1:62015", "num_threads", "4", nullptr};
  mg_callbacks callbacks{};
  _context = mg_start(&callbacks, nullptr, options);
  // Registered at the root, the handler gets requests for every path, so unknown ones are logged
  // as well.
  if (_context) mg_set_request_handler(_context, "/", &PanelTestServer::HandleRequest, this);
}

PanelTestServer::~PanelTestServer() {
  {
    std::lock_guard lock(_mutex);
    _isStopping = true;
  }
  // Hanging handlers must wake before mg_stop, which waits for the worker threads. The lock is
  // already released, as they need it to return from their wait.
  _stopping.notify_all();
  if (_context) mg_stop(_context);
}

// Adds or replaces a page; the handler looks pages up per request, so the next one gets the new
// body.
void PanelTestServer::Serve(const std::string& path, std::string body) {
  std::lock_guard lock(_mutex);
  _pages[path] = std::move(body);
}

std::vector<std::string> PanelTestServer::RequestedPaths() {
  std::lock_guard lock(_mutex);
  return _requestedPaths;
}

int PanelTestServer::CountRequests(const std::string& path) {
  std::lock_guard lock(_mutex);
  return static_cast<int>(std::count(_requestedPaths.begin(), _requestedPaths.end(), path));
}

int PanelTestServer::HandleRequest(mg_connection* connection, void* self) noexcept {
  auto* server = static_cast<PanelTestServer*>(self);
  // The path comes without its query, so "/panel/?a=1" is logged and looked up as "/panel/".
  std::string path = mg_get_request_info(connection)->local_uri;
  std::optional<std::string> bodyQ;
  {
    std::unique_lock lock(server->_mutex);
    server->_requestedPaths.push_back(path);
    if (path == "/panel/" && server->_behaviour == PanelBehaviour::kHang) {
      // Waiting releases the mutex, so other requests and the test's calls go on. The request is
      // logged before this, so a test can count it while it hangs.
      server->_stopping.wait(lock, [&] { return server->_isStopping; });
      return 1;
    }
    // Copied under the lock, so that a slow client does not hold the mutex while the body is
    // written.
    if (auto page = server->_pages.find(path); page != server->_pages.end()) bodyQ = page->second;
  }
  if (!bodyQ) {
    mg_send_http_error(connection, 404, "%s", "Not found");
    return 404;
  }
  mg_send_http_ok(connection, "text/html; charset=utf-8", static_cast<long long>(bodyQ->size()));
  mg_write(connection, bodyQ->data(), bodyQ->size());
  return 200;
}

}  // namespace Tamsel::Testing
