// What the module hub makes and calls outside itself: one factory per component, the settings
// file, the desktop's alerts and browser, and the reports to the host process. The plug-in uses
// MakeModuleFactories(); tests hand CreateModuleUp a record of recording fakes instead.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "01-Base1/MiscFuncs2-Linux.h"
#include "Settings/Config.h"
#include "Settings/StreamingStatus.h"

class IACFSingletonManager;
class IACFUnknown;

namespace Tamsel {

namespace GuiStreamer {
class Instance;
class InstanceDelegate;
}  // namespace GuiStreamer

class AppFocusWatcher;
class AppFocusWatcherDelegate;
class AudioMonitor;
class AudioOutputDeviceManager;
class AudioOutputDeviceManagerDelegate;
class DisplayManager;
class DisplayManagerDelegate;
class GstreamerSupport;
class HostHandler;
class HostHandlerDelegate;
class Module;
class Muxer;
class MuxerDelegate;
class PanelWatcher;
class PanelWatcherDelegate;
class SleepWatcher;
class SleepWatcherDelegate;
class Streamer;
class StreamerDelegate;
class StreamingModeSwitcher;
class StreamingModeSwitcherDelegate;
class TvuTracker;
class TvuTrackerDelegate;
class VideoMonitorManager;
class VideoMonitorManagerDelegate;
class VideoMonitorPipeline;
class VideoMonitorPipelineDelegate;
class WebServer;
class WebServerDelegate;

struct ModuleFactories {
  // The settings file "Config.json".
  std::function<bool()> doesConfigFileExist;
  std::function<Config()> readConfig;
  std::function<void(const Config&)> writeConfig;

  // The desktop (see MiscFuncs2-Linux.h).
  std::function<void(AlertStyle style, const char* title, const char* message, std::optional<double> delaySecondsQ)>
      asyncShowAlert;
  std::function<void(AlertStyle style, const char* title, const char* message, const char* checkboxTitle,
                     std::optional<double> delaySecondsQ, std::function<void(bool isChecked)> callback)>
      asyncShowAlertWithCheckbox;
  std::function<void(const char* title, const char* message, const char* buttonTitle, const char* urlText)>
      asyncShowErrorAlertWithSystemPreferencesButton;
  std::function<void(const char* urlText)> openUrlInBrowser;

  // The program the plug-in runs in (see HostReports-Linux.h).
  std::function<void(int portQz)> reportControlServerPortToHost;
  std::function<void(StreamingStatus status)> reportStreamingStatusToHost;

  // The components, in the order the hub makes them.
  std::function<std::unique_ptr<DisplayManager>(DisplayManagerDelegate*)> createDisplayManagerUp;
  std::function<std::unique_ptr<HostHandler>(IACFUnknown*, IACFSingletonManager*, HostHandlerDelegate*)>
      createHostHandlerUp;
  std::function<std::unique_ptr<GstreamerSupport>()> createGstreamerSupportUp;
  std::function<std::unique_ptr<VideoMonitorManager>(VideoMonitorManagerDelegate*)> createVideoMonitorManagerUp;
  std::function<std::unique_ptr<GuiStreamer::Instance>(GuiStreamer::InstanceDelegate*)> createGuiStreamerUp;
  std::function<std::unique_ptr<Streamer>(StreamerDelegate*)> createStreamerUp;
  std::function<std::unique_ptr<AudioMonitor>()> createAudioMonitorUp;
  std::function<std::unique_ptr<Muxer>(MuxerDelegate*)> createMuxerUp;
  std::function<std::unique_ptr<VideoMonitorPipeline>(VideoMonitorPipelineDelegate*)> createVideoMonitorPipelineUp;
  std::function<std::unique_ptr<AudioOutputDeviceManager>(AudioOutputDeviceManagerDelegate*)>
      createAudioOutputDeviceManagerUp;
  std::function<std::unique_ptr<WebServer>(WebServerDelegate*)> createWebServerUp;
  std::function<std::unique_ptr<PanelWatcher>(PanelWatcherDelegate*)> createPanelWatcherUp;
  std::function<std::unique_ptr<StreamingModeSwitcher>(StreamingModeSwitcherDelegate*)> createStreamingModeSwitcherUp;
  std::function<std::unique_ptr<SleepWatcher>(SleepWatcherDelegate*)> createSleepWatcherUp;
  std::function<std::unique_ptr<AppFocusWatcher>(AppFocusWatcherDelegate*)> createAppFocusWatcherUp;
  std::function<std::unique_ptr<TvuTracker>(TvuTrackerDelegate*)> createTvuTrackerUp;
};

// The real settings file, desktop and components.
ModuleFactories MakeModuleFactories();

// The hub made with `factories` in place of the real ones.
std::unique_ptr<Module> CreateModuleUp(IACFUnknown* unknownHost, IACFSingletonManager* singletonManager,
                                       ModuleFactories factories);

}  // namespace Tamsel
