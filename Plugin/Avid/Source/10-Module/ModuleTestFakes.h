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

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "04-Monitors/Display-Avid-Linux.h"
#include "04-Monitors/NativeScreen-Linux.h"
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

// An alert as the hub asked the desktop to show it.
struct ShownAlert {
  std::string kind;  // "alert", "checkbox" or "settings"
  AlertStyle style = AlertStyle::Error;
  std::string title;
  std::string message;
  std::optional<double> delaySecondsQ;

  bool operator==(const ShownAlert&) const = default;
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

  // What the fakes report.
  std::vector<Display> displays;
  bool displaysRead = true;
  // The component whose factory throws ("Muxer"), if any.
  std::string failingFactory;

  HostHandlerSharedData hostSharedData;
  int64_t lastStartId = 0;

 private:
  void Record(ShownAlert alert);

  Module* _moduleQ = nullptr;
  std::vector<std::shared_ptr<NativeScreen>> _screens;
  mutable std::mutex _desktopMutex;
  std::vector<ShownAlert> _shownAlerts;
  std::vector<std::string> _openedUrls;
};

}  // namespace Tamsel::Testing
