// The JSON documents of the control API. Every document is one compact object (no blanks, no line
// breaks) whose keys are in ascending byte order, with text as UTF-8; a text that is not valid UTF-8
// has its bad bytes replaced, so making a document never throws on odd text.
//
// The settings document holds the twelve settings keys; the combined document adds the status
// keys, the device and display lists and, when any are queued, the alerts.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "04-Monitors/AudioOutputDevice.h"
#include "04-Monitors/Display-Avid-Linux.h"
#include "06-Common/ReportableAlert.h"
#include "08-HostHandler-Avid/HostHandler-Avid.h"
#include "Settings/Config.h"
#include "Settings/StreamingStatus.h"

namespace Tamsel {

// The plug-in's state as the hub hands it to one combined document.
struct CombinedValues {
  Config config;
  PluginStatus pluginStatus;
  StreamingStatus streamingStatus = StreamingStatus::NotStreaming;
  std::vector<AudioOutputDevice> audioOutputDevices;
  std::vector<Display> displays;
  std::string versionString;
  std::string osVersionString;
  std::string hostVersionString;
  std::vector<ReportableAlert> alerts;
};

// [{"name": …, "uid": …}, …] in list order.
nlohmann::json MakeAudioOutputDevicesJsonArray(const std::vector<AudioOutputDevice>& devices);
nlohmann::json MakeDisplaysJsonArray(const std::vector<Display>& displays);
// [{"message": …, "title": …}, …] in queue order.
nlohmann::json MakeAlertsJsonArray(const std::vector<ReportableAlert>& alerts);

// The JSON value of a "/set-config" body, read strictly (ParseStrictJsonTextQ); none when it does not
// parse.
// MakeConfigFromJsonObjectQ then turns it into the record it asks for.
std::optional<nlohmann::json> ParseSetConfigBodyQ(std::string_view body);

// The document text of any JSON value, by the rules above.
std::string MakeJsonDocumentText(const nlohmann::json& value);

std::string MakeSettingsDocumentText(const Config& config);
// `isQuit` adds "quit": true (only the watch stream's last document has it).
std::string MakeCombinedDocumentText(const CombinedValues& values, bool isQuit);

}  // namespace Tamsel
