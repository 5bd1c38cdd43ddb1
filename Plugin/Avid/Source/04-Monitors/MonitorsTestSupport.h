// Helpers that the monitoring tests share.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "04-Monitors/Display-Avid-Linux.h"
#include "04-Monitors/NativeScreen-Linux.h"

namespace Tamsel::Testing {

// Runs `argv` (argv[0] looked up on PATH) with `extraEnvironment` ("NAME=value") added to ours and
// waits for it; its output is dropped. Returns whether it ran and exited with status 0.
bool RunTool(const std::vector<std::string>& argv,
             const std::vector<std::string>& extraEnvironment = {});

// As RunTool, returning the tool's standard output; none when it did not exit with status 0.
std::optional<std::string> RunToolForOutputQ(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& extraEnvironment = {});

// `xrandr` with `args` on the X display `display` (":N"). Switching the last output off makes
// xrandr fail once the change is made (it then asks for a screen of 0x0), so the status says
// nothing: tests watch the result instead.
void RunXrandr(const std::string& display, const std::vector<std::string>& args);

// A PulseAudio daemon of the test's own, with its runtime folder, its socket and a null sink named
// "tamsel_null" (the default sink), stopped by its process id when destroyed, and by the kernel
// when the test process ends without destroying it (a sanitizer's abort). Its defaults are kept:
// it only runs without a startup script (-n), loading the two modules.
class PulseAudioServer {
 public:
  PulseAudioServer();
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  static bool IsAvailable();
  bool IsRunning() const { return _isRunning; }
  // "unix:/tmp/…/native", for the code under test and for pactl.
  const std::string& Address() const { return _address; }
  // pactl with `args` against this server; its output, none when it failed.
  std::optional<std::string> PactlQ(const std::vector<std::string>& args) const;
  // Adds a null sink; returns the module's index for UnloadModule ("" when it failed).
  std::string LoadNullSink(const std::string& sinkName, const std::string& description,
                           const std::string& bus = "");
  bool UnloadModule(const std::string& moduleIndex);
  bool SetDefaultSink(const std::string& sinkName);
  // A server that stops answering (SIGSTOP) while its socket stays open, and answers again (SIGCONT).
  bool Pause();
  bool Resume();
  void Stop();

 private:
  std::string _folder;
  std::string _address;
  int _pid = -1;
  bool _isRunning = false;
};

// The displays of the server that `connection` reaches, as the display manager lists them.
std::vector<Display> ListDisplaysForTesting(const std::shared_ptr<X11Connection>& connection);

// A test's own X connection, to look at and act on windows as a user or a window manager would.
class X11Probe {
 public:
  explicit X11Probe(const std::string& display);
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  bool IsConnected() const { return _connection != nullptr; }
  xcb_window_t Root() const { return _root; }

  // The window that `child` sits in (for a content view: the monitor's top-level window).
  xcb_window_t ParentOf(xcb_window_t child);
  bool IsViewable(xcb_window_t window);
  // The window's own area (without decorations) in root coordinates.
  std::optional<ScreenRect> RootGeometryQ(xcb_window_t window);
  bool HasProperty(xcb_window_t window, const char* name);
  // The atoms in an ATOM-list property, by name.
  std::vector<std::string> ReadAtomListProperty(xcb_window_t window, const char* name);

  // As a user: moves the window; asks it to close (the window manager's close button).
  void MoveWindow(xcb_window_t window, int32_t x, int32_t y);
  void SendDeleteWindow(xcb_window_t window);
  // As a pager: asks the window manager to put the window in or out of full screen.
  void RequestFullScreen(xcb_window_t window, bool fullScreen);

  // The root window's pixels in `area`, 0x00RRGGBB row by row; empty when they cannot be read.
  std::vector<uint32_t> ReadRootPixels(const ScreenRect& area);

 private:
  xcb_atom_t Atom(const char* name);
  void SendClientMessage(xcb_window_t destination, uint32_t eventMask, xcb_window_t window, const char* type,
                         const std::array<uint32_t, 5>& data);

  xcb_connection_t* _connection = nullptr;
  xcb_window_t _root = XCB_NONE;
};

}  // namespace Tamsel::Testing
