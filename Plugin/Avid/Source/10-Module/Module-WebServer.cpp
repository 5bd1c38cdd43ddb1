// The control server's requests, on its worker threads. Documents are filled without the instance
// mutex; changes take it. Once the shut-down has begun, starting and stopping streaming and the
// panel-watching reports are ignored, while settings, documents and page-open requests are still
// served.
//
// The control server goes before the device and display managers, so filling a document needs no
// lock of the hub for them.
#include <string>

#include "01-Base1/Check.h"
#include "01-Base1/MiscFuncs2-Linux.h"
#include "10-Module/ModuleImp.h"
#include "BuildSettings.h"

namespace Tamsel {

void ModuleImp::WebServer_BgFillConfig(Config* config) { *config = CopyConfig(); }

void ModuleImp::WebServer_BgFillCombined(Config* config, PluginStatus* pluginStatus, StreamingStatus* streamingStatus,
                                         std::vector<AudioOutputDevice>* audioOutputDevices,
                                         std::vector<Display>* displays, std::string* versionString,
                                         std::string* osVersionString, std::string* hostVersionString,
                                         std::vector<ReportableAlert>* alerts) {
  {
    std::lock_guard configLock(_configMutex);
    *config = _config;
    *pluginStatus = _pluginStatus;
    *streamingStatus = _streamingStatus;
  }
  audioOutputDevices->clear();
  if (_audioOutputDeviceManager) {
    std::optional<AudioOutputDevice> defaultDeviceQ;
    _audioOutputDeviceManager->FillDevices(audioOutputDevices, &defaultDeviceQ);
  }
  displays->clear();
  if (_displayManager) _displayManager->FillDisplays(displays);
  *versionString = kVersionString;
  *osVersionString = GetOsVersionString();
  *hostVersionString = GetHostVersionString();
  // Each queued alert reaches exactly one document.
  *alerts = _reportableAlerts.TakeAll();
}

bool ModuleImp::WebServer_BgSetConfig(Config* config) {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  return InstanceMutexLocked_SetConfig(config);
}

void ModuleImp::WebServer_BgSetUserStreaming(bool on) {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  if (_isShuttingDown) return;
  // The panel learns of the change from the streaming status and of an alert from its next
  // document.
  InstanceMutexLocked_SetUserStreaming(on, false);
}

void ModuleImp::WebServer_BgHandlePanelStartedWatchingCombined() {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  if (_isShuttingDown) return;
  if (_panelWatcher) _panelWatcher->HandlePanelStartedWatchingCombined();
  // The alert of a capture that cannot work may be shown once more after the panel first watches.
  if (_panelNeverWatched.exchange(false)) _guiPrivacyAlertShown = false;
}

void ModuleImp::WebServer_BgHandlePanelStoppedWatchingCombined() {
  std::lock_guard instanceLock(_moduleInstanceMutex);
  if (_isShuttingDown) return;
  if (_panelWatcher) _panelWatcher->HandlePanelStoppedWatchingCombined();
}

void ModuleImp::WebServer_BgHandleOpenUrlRequest(OpenUrlRequestKind kind) {
  const std::string_view* urlStdStringPtr = nullptr;
  switch (kind) {
    case OpenUrlRequestKind::Dashboard:
      urlStdStringPtr = &BuildSettings::kDashboardUrl;
      break;
    case OpenUrlRequestKind::Support:
      urlStdStringPtr = &BuildSettings::kSupportUrl;
      break;
    case OpenUrlRequestKind::UpdateDownload:
      urlStdStringPtr = &BuildSettings::kUpdateDownloadUrl;
      break;
  }
  Check(urlStdStringPtr);
  _factories.openUrlInBrowser(std::string(*urlStdStringPtr).c_str());
}

}  // namespace Tamsel
