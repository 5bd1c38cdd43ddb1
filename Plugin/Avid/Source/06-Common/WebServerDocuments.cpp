/*
 * Turns plain records into the control API's JSON, first as nlohmann values and then as text. The
 * list builders and the config conversion supply the parts, and both document makers end in
 * MakeJsonDocumentText, so spacing and the treatment of bad UTF-8 are settled in one place.
 * Nothing here keeps state between calls.
 */
#include "06-Common/WebServerDocuments.h"

#include "Settings/JsonText.h"

namespace Tamsel {
namespace {

nlohmann::json MakeNameUidObject(const std::string& name, const std::string& uid) {
  // nlohmann makes an object of this list because each element is a pair that starts with a
  // string.
  return nlohmann::json{{"name", name}, {"uid", uid}};
}

}  // namespace

nlohmann::json MakeAudioOutputDevicesJsonArray(const std::vector<AudioOutputDevice>& devices) {
  // Starting from array() makes an empty list come out as [], where a default-constructed value
  // would come out as null.
  nlohmann::json array = nlohmann::json::array();
  for (const AudioOutputDevice& device : devices) array.push_back(MakeNameUidObject(device.name, device.uid));
  return array;
}

nlohmann::json MakeDisplaysJsonArray(const std::vector<Display>& displays) {
  nlohmann::json array = nlohmann::json::array();
  for (const Display& display : displays) array.push_back(MakeNameUidObject(display.GetName(), display.GetUid()));
  return array;
}

nlohmann::json MakeAlertsJsonArray(const std::vector<ReportableAlert>& alerts) {
  nlohmann::json array = nlohmann::json::array();
  for (const ReportableAlert& alert : alerts) {
    array.push_back(nlohmann::json{{"message", alert.message}, {"title", alert.title}});
  }
  return array;
}

std::optional<nlohmann::json> ParseSetConfigBodyQ(std::string_view body) { return ParseStrictJsonTextQ(body); }

// The indent of -1 selects the one-line form. The replace handler writes U+FFFD for bad bytes,
// where nlohmann's default handler would throw.
std::string MakeJsonDocumentText(const nlohmann::json& value) {
  // nlohmann's default object keeps its keys in a std::map, i.e. in byte order.
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string MakeSettingsDocumentText(const Config& config) {
  return MakeJsonDocumentText(MakeJsonObjectFromConfig(config));
}

std::string MakeCombinedDocumentText(const CombinedValues& values, bool isQuit) {
  // Starting from the settings object gives both documents the same settings keys. The order of
  // the assignments below has no effect on the text, since the keys are sorted.
  nlohmann::json document = MakeJsonObjectFromConfig(values.config);
  document["pluginVideoEnabled"] = values.pluginStatus.videoEnabled;
  document["pluginAudioEnabled"] = values.pluginStatus.audioEnabled;
  document["streamingStatusInt"] = static_cast<int>(values.streamingStatus);
  document["versionString"] = values.versionString;
  document["osVersionString"] = values.osVersionString;
  document["hostVersionString"] = values.hostVersionString;
  document["audioOutputDevices"] = MakeAudioOutputDevicesJsonArray(values.audioOutputDevices);
  document["displays"] = MakeDisplaysJsonArray(values.displays);
  // A missing key means no alerts, whereas the two lists above are present even when empty.
  if (!values.alerts.empty()) document["alerts"] = MakeAlertsJsonArray(values.alerts);
  if (isQuit) document["quit"] = true;
  return MakeJsonDocumentText(document);
}

}  // namespace Tamsel
