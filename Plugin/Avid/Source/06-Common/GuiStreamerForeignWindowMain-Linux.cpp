// A test program: shows a window on the display the environment names that claims, through
// _NET_WM_PID, to belong to another process, as any program may.
//
//   tamsel-guistreamer-foreign-window <claimed pid> <title>
//
// Prints the window's id in decimal on a line of its own once the window is shown, then waits until
// it is stopped.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <claimed pid> <title>\n", argv[0]);
    return 2;
  }
  uint32_t claimedPid = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  std::string title = argv[2];

  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  xcb_window_t window = xcb_generate_id(connection);
  uint32_t background = 0x00C08040;
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 800, 450, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &background);
  const char* pidName = "_NET_WM_PID";
  xcb_intern_atom_reply_t* pidAtom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(pidName)), pidName), nullptr);
  if (!pidAtom) return 1;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, pidAtom->atom, XCB_ATOM_CARDINAL, 32, 1, &claimedPid);
  std::free(pidAtom);
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  xcb_map_window(connection, window);
  // A round trip: the window is mapped once the server has answered.
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  std::printf("%u\n", window);
  std::fflush(stdout);

  // Until a signal ends the program; the window goes with its connection.
  for (;;) ::pause();
}
