/*
 * Runs command-line tools, a private PulseAudio daemon and a separate X connection for tests. Tool
 * runs go through Spawn, which blocks until the child exits; the daemon is started in the
 * background instead, polled through pactl until it answers, and tracked by process id until Stop
 * reaps it. The X probe's queries wait for the server's reply, while its actions are only flushed,
 * so a caller has to wait for their effect. The probe uses its connection unchecked, so
 * IsConnected must hold before anything is asked of it.
 */
#include "04-Monitors/MonitorsTestSupport.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "01-Base1/XcbReply-Linux.h"
#include "Support/DesktopServices.h"

namespace Tamsel::Testing {
namespace {

// Runs `argv` to its end; its standard output goes to `outputQ` when given.
bool Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
           std::string* outputQ) {
  // The pointers borrow the strings' own buffers, so `argv` must stay unchanged until the child
  // has ended. GLib finds the end of the array by its null entry.
  std::vector<gchar*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  // A private copy of the environment: the additions reach the child and leave the test process as
  // it was.
  gchar** environment = g_get_environ();
  for (const std::string& entry : extraEnvironment) {
    // The first '=' splits the entry, so "A=b=c" sets A to "b=c".
    auto equals = entry.find('=');
    environment = g_environ_setenv(environment, entry.substr(0, equals).c_str(),
                                   entry.substr(equals + 1).c_str(), TRUE);
  }
  gint waitStatus = 0;
  gchar* output = nullptr;
  int flags = G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL;
  // GLib rejects a call that both captures the output and drops it, so the flag is set only when
  // there is no `outputQ`.
  if (!outputQ) flags |= G_SPAWN_STDOUT_TO_DEV_NULL;
  gboolean ran = g_spawn_sync(nullptr, args.data(), environment, static_cast<GSpawnFlags>(flags),
                              nullptr, nullptr, outputQ ? &output : nullptr, nullptr, &waitStatus,
                              nullptr);
  g_strfreev(environment);
  if (output) {
    *outputQ = output;
    g_free(output);
  }
  // `ran` only says that the child was started and waited for; the wait status tells whether it
  // exited with 0 rather than with another code or by a signal.
  return ran && g_spawn_check_wait_status(waitStatus, nullptr);
}

}  // namespace

bool RunTool(const std::vector<std::string>& argv,
             const std::vector<std::string>& extraEnvironment) {
  return Spawn(argv, extraEnvironment, nullptr);
}

std::optional<std::string> RunToolForOutputQ(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& extraEnvironment) {
  // A tool that succeeds without printing gives an empty string, not none; UnloadModule and
  // SetDefaultSink rely on that difference.
  std::string output;
  if (!Spawn(argv, extraEnvironment, &output)) return std::nullopt;
  return output;
}

void RunXrandr(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xrandr", "-display", display};
  argv.insert(argv.end(), args.begin(), args.end());
  RunTool(argv);
}

bool PulseAudioServer::IsAvailable() {
  return IsToolAvailable("pulseaudio") && IsToolAvailable("pactl");
}

// A failure on the way returns early with `_isRunning` still false; what was set up by then is
// recorded in `_folder` and `_pid`, so the destructor can clean it up.
PulseAudioServer::PulseAudioServer() {
  gchar* folder = g_dir_make_tmp("tamsel-pulse-XXXXXX", nullptr);
  if (!folder) return;
  _folder = folder;
  g_free(folder);
  std::string runtimeFolder = _folder + "/run";
  g_mkdir(runtimeFolder.c_str(), 0700);
  std::string socket = _folder + "/native";
  _address = "unix:" + socket;
  // Without daemonizing, the spawned process id is the daemon's own, which the signals in Pause,
  // Resume and Stop need. The idle time of -1 keeps the daemon alive between pactl runs, when no
  // client is connected.
  std::vector<std::string> argv{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                                "--use-pid-file=no", "-L", "module-native-protocol-unix socket=" + socket,
                                "-L", "module-null-sink sink_name=tamsel_null"};
  std::vector<gchar*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  // HOME and XDG_RUNTIME_DIR keep the daemon's cookie, state and lock out of the user's folders.
  gchar** environment = g_get_environ();
  environment = g_environ_setenv(environment, "HOME", _folder.c_str(), TRUE);
  environment = g_environ_setenv(environment, "XDG_RUNTIME_DIR", runtimeFolder.c_str(), TRUE);
  GPid pid = 0;
  // DO_NOT_REAP_CHILD makes the daemon a direct child that Stop can wait for. The parent-death
  // signal is set in the child before exec and survives it; Linux ties it to the thread that
  // spawned the child, so that thread must outlive the server.
  bool isSpawned = g_spawn_async(
      nullptr, args.data(), environment,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, &pid, nullptr);
  g_strfreev(environment);
  if (!isSpawned) return;
  // Set before the wait below, so that a daemon that never answers is still stopped by the
  // destructor.
  _pid = pid;
  // The process exists before its socket accepts clients, so only a pactl call that succeeds
  // proves that the server is ready.
  _isRunning = WaitUntil([&] { return PactlQ({"info"}).has_value(); }, 20000);
}

PulseAudioServer::~PulseAudioServer() {
  // The daemon must be gone before its folder is removed, or it could still write there. The error
  // code keeps remove_all from throwing out of a destructor.
  Stop();
  if (!_folder.empty()) {
    std::error_code error;
    std::filesystem::remove_all(_folder, error);
  }
}

// The test on `_pid` matters: kill with -1 would signal each process that the user may signal, and
// with 0 the test's own process group.
bool PulseAudioServer::Pause() { return _pid > 0 && ::kill(_pid, SIGSTOP) == 0; }

bool PulseAudioServer::Resume() { return _pid > 0 && ::kill(_pid, SIGCONT) == 0; }

// A second call finds `_pid` at -1 and returns, so the destructor may follow an explicit Stop.
void PulseAudioServer::Stop() {
  _isRunning = false;
  if (_pid <= 0) return;
  ::kill(_pid, SIGTERM);
  // A paused server takes the signal only once it runs again.
  ::kill(_pid, SIGCONT);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // With WNOHANG, 0 means that the child still runs; its id (now reaped) or -1 (an error) ends the
  // loop. After five seconds SIGKILL ends it, and the blocking wait reaps it.
  while (::waitpid(_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The kernel may give a reaped id to another process, so it must not be signalled again.
  _pid = -1;
}

std::optional<std::string> PulseAudioServer::PactlQ(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl", "--server=" + _address};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToolForOutputQ(argv);
}

std::string PulseAudioServer::LoadNullSink(const std::string& sinkName,
                                           const std::string& description, const std::string& bus) {
  // No shell is involved: the quotes are for the server's argument parser, so neither text may
  // contain quotes. "Left Hall" with bus "usb" gives sink_properties='device.description="Left
  // Hall" device.bus=usb'.
  std::string properties = "sink_properties='device.description=\"" + description + "\"";
  if (!bus.empty()) properties += " device.bus=" + bus;
  properties += "'";
  std::optional<std::string> indexQ =
      PactlQ({"load-module", "module-null-sink", "sink_name=" + sinkName, properties});
  if (!indexQ) return "";
  // pactl ends the index with a line break: "23\n" becomes "23".
  std::string index = *indexQ;
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  return index;
}

bool PulseAudioServer::UnloadModule(const std::string& moduleIndex) {
  return PactlQ({"unload-module", moduleIndex}).has_value();
}

bool PulseAudioServer::SetDefaultSink(const std::string& sinkName) {
  return PactlQ({"set-default-sink", sinkName}).has_value();
}

std::vector<Display> ListDisplaysForTesting(const std::shared_ptr<X11Connection>& connection) {
  std::vector<Display> displays;
  auto screensQ = ListNativeScreenSpsQ(connection);
  if (!screensQ) return displays;
  for (const std::shared_ptr<NativeScreen>& screen : *screensQ) displays.emplace_back(screen.get());
  return displays;
}

X11Probe::X11Probe(const std::string& display) {
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(display.c_str(), &screenNumber);
  // xcb_connect returns an object even when it fails, and that object still has to be released.
  // `_connection` then stays null.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return;
  }
  _connection = connection;
  _root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
}

X11Probe::~X11Probe() {
  if (_connection) xcb_disconnect(_connection);
}

xcb_atom_t X11Probe::Atom(const char* name) {
  // The 0 lets the server create a missing atom, so XCB_NONE means a failed request, not an
  // unknown name.
  XcbReplyUp<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      _connection, xcb_intern_atom(_connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : XCB_NONE;
}

xcb_window_t X11Probe::ParentOf(xcb_window_t child) {
  XcbReplyUp<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(_connection, xcb_query_tree(_connection, child), nullptr));
  return tree ? tree->parent : XCB_NONE;
}

// Viewable is more than mapped: a mapped window inside an unmapped parent gives false.
bool X11Probe::IsViewable(xcb_window_t window) {
  XcbReplyUp<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
      _connection, xcb_get_window_attributes(_connection, window), nullptr));
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

std::optional<ScreenRect> X11Probe::RootGeometryQ(xcb_window_t window) {
  XcbReplyUp<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(_connection, xcb_get_geometry(_connection, window), nullptr));
  // The geometry's own position is relative to the parent, so the window's corner is translated to
  // the root: at (4, 24) inside a borderless frame at (100, 50) it is (104, 74).
  XcbReplyUp<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
      _connection, xcb_translate_coordinates(_connection, window, _root, 0, 0), nullptr));
  if (!geometry || !origin) return std::nullopt;
  return ScreenRect{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

bool X11Probe::HasProperty(xcb_window_t window, const char* name) {
  // A length of 0 fetches no data. The reply's type alone tells whether the property exists, so an
  // empty property counts too.
  XcbReplyUp<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      _connection, xcb_get_property(_connection, 0, window, Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
      nullptr));
  return reply && reply->type != XCB_NONE;
}

std::vector<std::string> X11Probe::ReadAtomListProperty(xcb_window_t window, const char* name) {
  XcbReplyUp<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      _connection, xcb_get_property(_connection, 0, window, Atom(name), XCB_ATOM_ATOM, 0, 1024), nullptr));
  std::vector<std::string> names;
  if (!reply || reply->format != 32) return names;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  // The length is in bytes and an atom takes four: 12 bytes are 3 atoms. The request above reads
  // at most 1024 atoms.
  for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i) {
    XcbReplyUp<xcb_get_atom_name_reply_t> atomName(
        xcb_get_atom_name_reply(_connection, xcb_get_atom_name(_connection, atoms[i]), nullptr));
    if (atomName) {
      names.emplace_back(xcb_get_atom_name_name(atomName.get()), xcb_get_atom_name_name_length(atomName.get()));
    }
  }
  return names;
}

void X11Probe::MoveWindow(xcb_window_t window, int32_t x, int32_t y) {
  // The cast keeps negative positions: the server reads the low 16 bits as signed, so -10 arrives
  // as -10.
  const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
  xcb_configure_window(_connection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  xcb_flush(_connection);
}

void X11Probe::SendClientMessage(xcb_window_t destination, uint32_t eventMask, xcb_window_t window,
                                 const char* type, const std::array<uint32_t, 5>& data) {
  std::array<char, 32> buffer{};
  auto* message = reinterpret_cast<xcb_client_message_event_t*>(buffer.data());
  message->response_type = XCB_CLIENT_MESSAGE;
  message->format = 32;
  message->window = window;
  message->type = Atom(type);
  std::copy(data.begin(), data.end(), message->data.data32);
  xcb_send_event(_connection, 0, destination, eventMask, buffer.data());
  xcb_flush(_connection);
}

void X11Probe::SendDeleteWindow(xcb_window_t window) {
  // With an empty event mask the server delivers the message to the client that created the
  // window, whatever events it selected.
  SendClientMessage(window, XCB_EVENT_MASK_NO_EVENT, window, "WM_PROTOCOLS",
                    {Atom("WM_DELETE_WINDOW"), 0, 0, 0, 0});
}

void X11Probe::RequestFullScreen(xcb_window_t window, bool fullScreen) {
  // Sent as a pager does for the user (source 2).
  SendClientMessage(_root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, window,
                    "_NET_WM_STATE", {fullScreen ? 1u : 0u, Atom("_NET_WM_STATE_FULLSCREEN"), 0, 2, 0});
}

std::vector<uint32_t> X11Probe::ReadRootPixels(const ScreenRect& area) {
  XcbReplyUp<xcb_get_image_reply_t> image(xcb_get_image_reply(
      _connection,
      xcb_get_image(_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, _root, static_cast<int16_t>(area.x),
                    static_cast<int16_t>(area.y), static_cast<uint16_t>(area.width),
                    static_cast<uint16_t>(area.height), ~0u),
      nullptr));
  // A 24-bit screen keeps each pixel in 32 bits.
  size_t count = size_t(area.width) * size_t(area.height);
  // An area of 10 x 4 must bring 160 bytes. Another pixel size, or an area reaching outside the
  // root (which the server refuses), gives an empty result.
  if (!image || static_cast<size_t>(xcb_get_image_data_length(image.get())) != count * 4) return {};
  std::vector<uint32_t> pixels(count);
  std::memcpy(pixels.data(), xcb_get_image_data(image.get()), count * 4);
  // The top byte is padding with no defined value; clearing it lets callers compare with
  // 0x00RRGGBB.
  for (uint32_t& pixel : pixels) pixel &= 0xFFFFFF;
  return pixels;
}

}  // namespace Tamsel::Testing
