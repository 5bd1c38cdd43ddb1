// The editor's side of the Open I/O device: what the editor calls on the plug-in, in its order,
// from start-up to shut-down. The device's own answers that the editor would show (failed calls,
// its error log) are reported as DeviceError.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeHost/FakeVideoBuffer.h"
#include "HostOptions.h"
#include "PluginBundle.h"

namespace Tamsel::OpenIOHost {

class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The output format the editor chose among those the device offers.
struct ChosenFormat {
  FakeHost::FakePixelFormat pixelFormat;
  int32_t width = 0;
  int32_t height = 0;
  HWSDK::RateCode rateCode = 0;
};

class EditorSession {
 public:
  // Shuts down what is still up, reporting nothing.
  virtual ~EditorSession() = default;

  virtual const ChosenFormat& Format() const = 0;

  // Opens the device's own control panel, as an editor without panels of its own does when the
  // user asks for it.
  virtual void OpenControlPanel() = 0;

  // Playback in the editor's steps: configure the streams (pictures sent now are preloaded), then
  // the synchronised start with the editor's play callbacks, then stop.
  virtual void ConfigurePlayback() = 0;
  virtual void SendPicture(FakeHost::FakeVideoBuffer* buffer) = 0;
  virtual void SyncStart() = 0;
  virtual void StopPlayback() = 0;

  // Ticks of the device's clock at which it found a picture missing while playing, over the
  // whole session (its time-of-frame notifications that say "late").
  virtual int64_t UnderrunCount() const = 0;

  // Releases the device and shuts the plug-in down through its entry points. Returns whether the
  // plug-in may be unloaded afterwards (ACFCanUnloadNow).
  virtual bool ShutDown() = 0;
  // The texts the device wrote to the editor's error log.
  virtual std::vector<std::string> ErrorLogTexts() const = 0;
};

// Loads, starts and sets up the device up to the chosen output format; throws DeviceError.
std::unique_ptr<EditorSession> CreateEditorSessionUp(const PluginEntryPoints& entryPoints,
                                                     const FormatRequest& formatRequest,
                                                     FakeHost::FakePixelFormat pixelFormat);

}  // namespace Tamsel::OpenIOHost
