// The plug-in's real settings file, desktop and components.
#include "10-Module/ModuleFactories.h"

#include "01-Base1/HostReports-Linux.h"
#include "04-Monitors/AudioMonitor.h"
#include "04-Monitors/AudioOutputDeviceManager-Linux.h"
#include "04-Monitors/DisplayManager-Avid-Linux.h"
#include "04-Monitors/VideoMonitorManager.h"
#include "06-Common/AppFocusWatcher.h"
#include "06-Common/GuiStreamer.h"
#include "06-Common/Muxer.h"
#include "06-Common/PanelWatcher.h"
#include "06-Common/SleepWatcher.h"
#include "06-Common/Streamer.h"
#include "06-Common/StreamingModeSwitcher.h"
#include "06-Common/TvuTracker.h"
#include "06-Common/VideoMonitorPipeline-Avid.h"
#include "06-Common/WebServer.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "10-Module/Module.h"
#include "Settings/GstreamerSupport.h"
#include "StreamService/StreamUrlFetcher.h"

namespace Tamsel {

// Fills a record of callables that binds the module hub to the real settings file, desktop, host
// reports and component constructors. Nothing is read, shown or created while the record is
// filled: each entry runs only when its holder calls it, so the order of the assignments has no
// effect. The lambdas capture nothing, so the record can be copied or moved and can outlive this
// call. A member added to ModuleFactories must be assigned here too: an empty std::function still
// compiles, but throws std::bad_function_call when it is called.
ModuleFactories MakeModuleFactories() {
  ModuleFactories factories;
  factories.doesConfigFileExist = [] { return DoesConfigFileExist(); };
  factories.readConfig = [] { return ReadConfig(); };
  factories.writeConfig = [](const Config& config) { WriteConfig(config); };

  // Default arguments do not carry over into a std::function, so callers through the record pass
  // every argument, with std::nullopt for an absent delay.
  factories.asyncShowAlert = AsyncShowAlert;
  factories.asyncShowAlertWithCheckbox = AsyncShowAlertWithCheckbox;
  factories.asyncShowErrorAlertWithSystemPreferencesButton = AsyncShowErrorAlert_With_SystemPreferencesButton;
  factories.openUrlInBrowser = OpenUrlInBrowser;
  factories.reportControlServerPortToHost = ReportControlServerPortToHost;
  // The host report receives the enumerator's number, so renumbering StreamingStatus changes what
  // is reported.
  factories.reportStreamingStatusToHost = [](StreamingStatus status) {
    ReportStreamingStatusToHost(static_cast<int>(status));
  };

  // A lambda makes an ordinary call, in which overloads and default arguments still work; a bare
  // function name must match the member's signature by itself.
  factories.createDisplayManagerUp = [](DisplayManagerDelegate* delegate) { return CreateDisplayManagerUp(delegate); };
  factories.createHostHandlerUp = CreateHostHandlerUp;
  factories.createGstreamerSupportUp = CreateGstreamerSupportUp;
  factories.createVideoMonitorManagerUp = [](VideoMonitorManagerDelegate* delegate) {
    return CreateVideoMonitorManagerUp(delegate);
  };
  factories.createGuiStreamerUp = GuiStreamer::CreateInstanceUp;
  factories.createStreamerUp = [](StreamerDelegate* delegate) { return CreateStreamerUp(delegate); };
  factories.createAudioMonitorUp = [] { return CreateAudioMonitorUp(); };
  factories.createMuxerUp = [](MuxerDelegate* delegate) { return CreateMuxerUp(delegate); };
  factories.createVideoMonitorPipelineUp = [](VideoMonitorPipelineDelegate* delegate) {
    return CreateVideoMonitorPipelineUp(delegate);
  };
  factories.createAudioOutputDeviceManagerUp = [](AudioOutputDeviceManagerDelegate* delegate) {
    return CreateAudioOutputDeviceManagerUp(delegate);
  };
  factories.createWebServerUp = [](WebServerDelegate* delegate) { return CreateWebServerUp(delegate); };
  factories.createPanelWatcherUp = [](PanelWatcherDelegate* delegate) { return CreatePanelWatcherUp(delegate); };
  factories.createStreamingModeSwitcherUp = [](StreamingModeSwitcherDelegate* delegate) {
    return CreateStreamingModeSwitcherUp(delegate);
  };
  factories.createSleepWatcherUp = [](SleepWatcherDelegate* delegate) { return CreateSleepWatcherUp(delegate); };
  factories.createAppFocusWatcherUp = [](AppFocusWatcherDelegate* delegate) {
    return CreateAppFocusWatcherUp(delegate);
  };
  factories.createTvuTrackerUp = [](TvuTrackerDelegate* delegate) { return CreateTvuTrackerUp(delegate); };
  return factories;
}

// The third argument selects the overload declared in ModuleFactories.h, so this is no recursion;
// the temporary record becomes that overload's own by-value parameter.
std::unique_ptr<Module> CreateModuleUp(IACFUnknown* unknownHost, IACFSingletonManager* singletonManager) {
  return CreateModuleUp(unknownHost, singletonManager, MakeModuleFactories());
}

}  // namespace Tamsel
