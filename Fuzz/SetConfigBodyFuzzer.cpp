// The body of "/set-config" as the control server takes it: a refused body is refused whole, an
// accepted one holds no NUL byte and changes only the keys it names, and the answer document holds
// the repaired record.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "06-Common/WebServerDocuments.h"
#include "FuzzCheck.h"
#include "Settings/Config.h"

namespace {

// The settings in force before the request: every field off its default, so that a key the body
// does not name shows when it changes anyway.
Tamsel::Config MakeCurrentConfig() {
  Tamsel::Config config = Tamsel::MakeDefaultConfig();
  config.streamKey = "current-key";
  config.whipSimulcast = true;
  config.fps = 50.0;
  config.videoBitrate = 6000;
  config.audioBitrate = 256;
  config.audioMonitorDeviceUid = "~";
  config.videoMonitorDisplayUid = "window";
  config.volume = 42;
  config.streamingModeSwitchDelayMs = 1234;
  config.videoMonitorWindowFrameQe = "{{1,2},{300,200}}";
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Tamsel;
  static const Config sCurrent = MakeCurrentConfig();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<nlohmann::json> valueQ = ParseSetConfigBodyQ(body);
  if (!valueQ) return 0;
  TAMSEL_FUZZ_RULE(body.find('\0') == std::string_view::npos, body);
  std::optional<Config> configQ = MakeConfigFromJsonObjectQ(*valueQ, sCurrent);
  if (!configQ) return 0;
  Config& config = *configQ;

  auto keeps = [&](std::string_view key, bool same) { TAMSEL_FUZZ_RULE(valueQ->contains(key) || same, body); };
  keeps(kStreamKeyKey, config.streamKey == sCurrent.streamKey);
  keeps(kWhipSimulcastKey, config.whipSimulcast == sCurrent.whipSimulcast);
  keeps("fps", config.fps == sCurrent.fps);
  keeps(kVideoBitrateKey, config.videoBitrate == sCurrent.videoBitrate);
  keeps(kVideoEncoderKey, config.videoEncoder == sCurrent.videoEncoder);
  keeps(kAudioBitrateKey, config.audioBitrate == sCurrent.audioBitrate);
  keeps(kAudioMonitorDeviceUidKey, config.audioMonitorDeviceUid == sCurrent.audioMonitorDeviceUid);
  keeps(kVideoMonitorDisplayUidKey, config.videoMonitorDisplayUid == sCurrent.videoMonitorDisplayUid);
  keeps(kVolumeKey, config.volume == sCurrent.volume);
  keeps(kUserStreamingModeKey, config.streamingMode == sCurrent.streamingMode);
  keeps(kStreamingModeSwitchDelayMsKey, config.streamingModeSwitchDelayMs == sCurrent.streamingModeSwitchDelayMs);
  keeps(kVideoMonitorWindowFrameQeKey, config.videoMonitorWindowFrameQe == sCurrent.videoMonitorWindowFrameQe);

  // The hub repairs the record; the answer shows it, and the page can send it back unchanged.
  FixConfig(&config);
  const std::string answer = MakeSettingsDocumentText(config);
  nlohmann::json document = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  TAMSEL_FUZZ_RULE(!document.is_discarded(), body);
  std::optional<Config> echoedQ = MakeConfigFromJsonObjectQ(document, MakeDefaultConfig());
  TAMSEL_FUZZ_RULE(echoedQ && *echoedQ == config, body);
  return 0;
}
