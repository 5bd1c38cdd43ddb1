// Recording fakes of every component the hub makes, of the settings file and of the desktop, for
// the hub's tests. Every fake writes what the hub does to it into one ordered event log
// ("make Muxer", "Muxer.SetUserStreaming(true)", "destroy Muxer"), keeps the delegate the hub gave
// it, and acts towards the hub as the real component does where the hub relies on it (the muxer
// asks for the streamer's start and stop from inside SetUserStreaming).
//
//   ModuleFakes fakes;
//   auto module = fakes.MakeModule();
//   fakes.ModuleAs<WebServerDelegate>()->WebServer_BgSetUserStreaming(true);
//   EXPECT_THAT(fakes.log.Events(), Contains("Muxer.SetUserStreaming(true)"));
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "04-Monitors/AudioOutputDevice.h"
#include "04-Monitors/Display-Avid-Linux.h"
#include "04-Monitors/NativeScreen-Linux.h"
#include "04-Monitors/VideoMonitorManager.h"
#include "06-Common/ReportableAlert.h"
#include "06-Common/Streamer.h"
#include "06-Common/WebServer.h"
#include "06-Common/WebServerDocuments.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "10-Module/Module.h"
#include "10-Module/ModuleFactories.h"
#include "Settings/Config.h"

namespace Tamsel::Testing {

class ModuleEventLog {
 public:
  void Add(std::string event);
  std::vector<std::string> Events() const;
  // The events that start with `prefix`, in order.
  std::vector<std::string> EventsStartingWith(std::string_view prefix) const;
  int Count(std::string_view event) const;
  void Clear();

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _events;
};

// A device as the device manager would list it.
inline AudioOutputDevice MakeAudioOutputDevice(std::string name, std::string uid) {
  return AudioOutputDevice{.name = std::move(name), .uid = std::move(uid)};
}

// An alert as the hub asked the desktop to show it.
struct ShownAlert {
  std::string kind;  // "alert", "checkbox" or "settings"
  AlertStyle style = AlertStyle::Error;
  std::string title;
  std::string message;
  std::optional<double> delaySecondsQ;

  bool operator==(const ShownAlert&) const = default;
  // How a failed comparison shows it.
  friend void PrintTo(const ShownAlert& alert, std::ostream* out) {
    *out << alert.kind << " (style " << static_cast<int>(alert.style) << ") \"" << alert.title << "\": \""
         << alert.message << "\"";
  }
};

class ModuleFakes {
 public:
  ModuleFakes();
  ~ModuleFakes();

  // The hub on these fakes.
  std::unique_ptr<Module> MakeModule();
  ModuleFactories MakeFactories();

  // What the hub made each component with; the delegates stay usable while the hub lives.
  template <typename Delegate>
  Delegate* ModuleAs() {
    return dynamic_cast<Delegate*>(_moduleQ);
  }

  // A display as the display manager would list it.
  Display MakeDisplay(std::string name, uint32_t screenNumber);

  ModuleEventLog log;

  // The settings file: none until written (or set by the test).
  std::optional<Config> configFile;
  int configWrites = 0;

  // The desktop.
  std::vector<ShownAlert> ShownAlerts() const;
  std::vector<std::string> OpenedUrls() const;
  // What the hub told the host process: "ControlServerPort(62015)", "StreamingStatus(1)".
  std::vector<std::string> HostReports() const;

  // The answer to the last alert with a checkbox, as the desktop would give it.
  std::function<void(bool isChecked)> lastCheckboxCallback;

  // What the fakes report.
  std::vector<Display> displays;
  bool displaysRead = true;
  std::vector<AudioOutputDevice> devices;
  std::optional<AudioOutputDevice> defaultDeviceQ;
  bool devicesRead = true;
  // Screen capture reports that it cannot set up a capture, on the caller's thread, from
  // StartStreamingIfNeeded.
  bool captureSetUpFails = false;
  // The port the control server reports; 0: it did not start.
  int webServerPort = 0;
  // The control server's destructor lets requests that still run reach the hub, as the real one
  // does: this one asks to start and to stop streaming and reports a watching panel.
  bool webServerRequestsWhileDestroyed = false;
  // The host handler, screen capture and the muxer report from threads of their own, as fast as
  // they can, from when they are made until they are destroyed: pictures, frame rates, the clock.
  bool componentsKeepReporting = false;
  // The component whose factory throws ("Muxer"), if any.
  std::string failingFactory;
  // The video monitor manager is a recording fake; given a window, it is the real manager on it.
  VideoMonitorWindowFactory videoMonitorWindowFactory;

  HostHandlerSharedData hostSharedData;
  int64_t lastStartId = 0;

 private:
  void Record(ShownAlert alert);

  Module* _moduleQ = nullptr;
  std::vector<std::shared_ptr<NativeScreen>> _screens;
  mutable std::mutex _desktopMutex;
  std::vector<ShownAlert> _shownAlerts;
  std::vector<std::string> _openedUrls;
  std::vector<std::string> _hostReports;
};

// A running hub on fakes, with the reports its components make.
class ModuleTest : public ::testing::Test {
 public:
  // Makes the hub; the test prepares the fakes (the settings file, devices) before.
  void StartModule() { _module = _fakes.MakeModule(); }

  WebServerDelegate& Web() { return *_fakes.ModuleAs<WebServerDelegate>(); }
  StreamerDelegate& StreamerReports() { return *_fakes.ModuleAs<StreamerDelegate>(); }
  HostHandlerDelegate& Host() { return *_fakes.ModuleAs<HostHandlerDelegate>(); }

  // The settings as the panel posts them.
  void PostConfig(const std::function<void(Config&)>& change) {
    Config config;
    Web().WebServer_BgFillConfig(&config);
    change(config);
    Web().WebServer_BgSetConfig(&config);
  }
  void SetStreamKey(const std::string& streamKey) {
    PostConfig([&](Config& config) { config.streamKey = streamKey; });
  }

  // What the next combined document carries.
  CombinedValues FillCombined() {
    CombinedValues values;
    Web().WebServer_BgFillCombined(&values.config, &values.pluginStatus, &values.streamingStatus,
                                   &values.audioOutputDevices, &values.displays, &values.versionString,
                                   &values.osVersionString, &values.hostVersionString, &values.alerts);
    return values;
  }

  ModuleFakes _fakes;
  std::unique_ptr<Module> _module;
};

}  // namespace Tamsel::Testing
