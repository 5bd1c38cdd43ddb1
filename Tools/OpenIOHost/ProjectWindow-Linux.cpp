/*
 * Shows a small live copy of the test picture in an X11 window served by a thread of its own. The
 * factory connects to the display, the constructor builds the window and then starts the thread,
 * and the thread alternates between handling X events and redrawing the current frame until the
 * destructor sets the stop flag. The window and the connection go only after the join, because the
 * thread uses both. Both callbacks run on that thread, so whatever they touch must outlive the
 * window object.
 */
#include "ProjectWindow-Linux.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "TestPattern.h"

namespace Tamsel::OpenIOHost {

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Rows per image request, well within the core protocol's request size.
constexpr int kRowsPerRequest = 48;

// Waits for the server's answer, and gives XCB_NONE when there is none. The 0 asks the server to
// create the atom if nobody has used the name yet. The reply is allocated by xcb and must be freed
// here.
xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
  if (reply == nullptr) return XCB_NONE;
  xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

void SetTextProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                     const std::string& text) {
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, type, 8,
                      static_cast<uint32_t>(text.size()), text.data());
}

class ProjectWindowImp final : public ProjectWindow {
 public:
  ProjectWindowImp(xcb_connection_t* connection, std::function<int64_t()> frameNumber,
                   std::function<void()> closeRequested)
      : _connection(connection),
        _frameNumber(std::move(frameNumber)),
        _closeRequested(std::move(closeRequested)),
        _pattern(CreateTestPatternUp(FakeHost::FakePixelFormat::Bgra, kWidth, kHeight)),
        _pixels(size_t{kWidth} * kHeight * 4) {
    // The window, its graphics context, depth and atom are all set before the thread starts and do
    // not change afterwards, so the thread reads them without a lock.
    CreateWindow();
    _thread = std::thread([this] { Run(); });
  }

  ~ProjectWindowImp() override {
    _isStopping = true;
    _thread.join();
    xcb_destroy_window(_connection, _window);
    xcb_flush(_connection);
    xcb_disconnect(_connection);
  }

 private:
  void CreateWindow() {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data;
    _window = xcb_generate_id(_connection);
    // The values must stand in the order of their mask bits: background pixel first, then event
    // mask.
    const uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(_connection, XCB_COPY_FROM_PARENT, _window, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    // The window copies its depth from the root window, and images put into it must have the same
    // depth.
    _depth = screen->root_depth;
    SetTextProperty(_connection, _window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, kProjectWindowTitle);
    SetTextProperty(_connection, _window, InternAtom(_connection, "_NET_WM_NAME"),
                    InternAtom(_connection, "UTF8_STRING"), kProjectWindowTitle);
    // Instance and class name, each with its terminating NUL.
    static constexpr char kClass[] = "openio-host\0OpenIOHost";
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, _window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof kClass, kClass);
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, _window, InternAtom(_connection, "_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
    // Closing the window asks the program to end instead of cutting its connection.
    _deleteWindowAtom = InternAtom(_connection, "WM_DELETE_WINDOW");
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, _window, InternAtom(_connection, "WM_PROTOCOLS"),
                        XCB_ATOM_ATOM, 32, 1, &_deleteWindowAtom);
    _gc = xcb_generate_id(_connection);
    xcb_create_gc(_connection, _gc, _window, 0, nullptr);
    xcb_map_window(_connection, _window);
    xcb_flush(_connection);
  }

  void Run() {
    const int fd = xcb_get_file_descriptor(_connection);
    auto nextRedraw = std::chrono::steady_clock::now();
    while (!_isStopping) {
      // Events may already sit in xcb's own queue, where poll() cannot see them, so the queue is
      // emptied before each wait.
      while (xcb_generic_event_t* event = xcb_poll_for_event(_connection)) {
        HandleEvent(event);
        std::free(event);
      }
      if (xcb_connection_has_error(_connection)) return;
      if (std::chrono::steady_clock::now() >= nextRedraw) {
        Redraw();
        // Counts from the time the redraw was due, not from now, so lateness does not add up: one
        // due at 100 ms but drawn at 130 ms is still followed by one due at 200 ms.
        nextRedraw += kRedrawInterval;
      }
      // The timeout keeps redraws coming without X events and also bounds how long the destructor
      // waits for the stop flag to be seen, to about 100 ms.
      pollfd pollFd{fd, POLLIN, 0};
      ::poll(&pollFd, 1, static_cast<int>(kRedrawInterval.count()));
    }
  }

  void HandleEvent(const xcb_generic_event_t* event) {
    // The top bit marks events sent by another client, as a window manager's close message is, so
    // it is masked off. Exposures need no handling: the next redraw paints the whole picture
    // again.
    if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return;
    const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
    if (message->format == 32 && message->data.data32[0] == _deleteWindowAtom) _closeRequested();
  }

  void Redraw() {
    // Only 24- and 32-bit screens take the picture's bytes as they are.
    if (_depth != 24 && _depth != 32) return;
    // A negative number is drawn as frame 0. The pattern's counter turns each character into an
    // index of its digit table, and a minus sign would give -3.
    _pattern->Draw(_pixels.data(), std::max<int64_t>(_frameNumber(), 0));
    for (int top = 0; top < kHeight; top += kRowsPerRequest) {
      // The last strip is shorter: 360 rows make seven strips of 48 and one of 24.
      const int rows = std::min(kRowsPerRequest, kHeight - top);
      xcb_put_image(_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, _window, _gc, kWidth, rows, 0, top, 0, _depth,
                    static_cast<uint32_t>(size_t{kWidth} * rows * 4), _pixels.data() + size_t{kWidth} * top * 4);
    }
    xcb_flush(_connection);
  }

  xcb_connection_t* const _connection;
  const std::function<int64_t()> _frameNumber;
  const std::function<void()> _closeRequested;
  std::unique_ptr<TestPattern> _pattern;
  std::vector<uint8_t> _pixels;
  xcb_window_t _window = 0;
  xcb_gcontext_t _gc = 0;
  xcb_atom_t _deleteWindowAtom = XCB_NONE;
  uint8_t _depth = 0;
  std::atomic<bool> _isStopping{false};
  std::thread _thread;
};

}  // namespace

std::unique_ptr<ProjectWindow> CreateProjectWindowUp(std::function<int64_t()> frameNumber,
                                                     std::function<void()> closeRequested, std::string* error) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    *error = "no X display is named (DISPLAY is not set)";
    return nullptr;
  }
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  // xcb_connect reports failure through the connection's error state, not with null, and even a
  // failed connection has to be released with xcb_disconnect.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    *error = std::string("cannot connect to the X display \"") + display + "\"";
    return nullptr;
  }
  return std::make_unique<ProjectWindowImp>(connection, std::move(frameNumber), std::move(closeRequested));
}

}  // namespace Tamsel::OpenIOHost
