// The editor's project window: a top-level X11 window of this process, titled as the editor titles
// it, that shows the sequence being played (the test picture at a small size, ten times a second).
// The plug-in's screen capture finds it among the host's windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Tamsel::OpenIOHost {

inline constexpr const char* kProjectWindowTitle = "Avid Media Composer - openio-host";

class ProjectWindow {
 public:
  virtual ~ProjectWindow() = default;  // closes the window
};

// Opens the window on $DISPLAY; null (with `*error` set) when there is no display. `frameNumber`
// is read on the window's thread; `closeRequested` is called there when the user closes the window.
std::unique_ptr<ProjectWindow> CreateProjectWindowUp(std::function<int64_t()> frameNumber,
                                                     std::function<void()> closeRequested, std::string* error);

}  // namespace Tamsel::OpenIOHost
