// The user's settings: a plain value that the hub owns and hands out by copy or const reference, and
// that persists as one line of compact JSON in "Config.json" in the plug-in's data folder. The
// control API serves and accepts the same representation.
//
// This file never decides when the record is read or written; the hub does.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Settings/UserStreamingMode.h"
#include "Settings/VideoEncoderKind.h"

namespace Tamsel {

// JSON keys, one per field ("fps" is written as a literal).
inline constexpr std::string_view kStreamKeyKey = "streamKey";
inline constexpr std::string_view kWhipSimulcastKey = "whipSimulcast";
inline constexpr std::string_view kVideoBitrateKey = "videoBitrate";
inline constexpr std::string_view kVideoEncoderKey = "videoEncoder";
inline constexpr std::string_view kAudioBitrateKey = "audioBitrate";
inline constexpr std::string_view kAudioMonitorDeviceUidKey = "audioMonitorDeviceUid";
inline constexpr std::string_view kVideoMonitorDisplayUidKey = "videoMonitorDisplayUid";
inline constexpr std::string_view kVolumeKey = "volume";
inline constexpr std::string_view kUserStreamingModeKey = "streamingMode";
inline constexpr std::string_view kStreamingModeSwitchDelayMsKey = "streamingModeSwitchDelayMs";
inline constexpr std::string_view kVideoMonitorWindowFrameQeKey = "videoMonitorWindowFrameQe";

// The text that stands for an `fps` of -1: follow the source's rate.
inline constexpr std::string_view kSpecialFpsString_Source = "source";

// Special values of `audioMonitorDeviceUid` and `videoMonitorDisplayUid`; any other value is a
// device or display uid, which only the hub checks against what exists.
const std::string& Get_Config_AudioMonitorDeviceUid_None();      // "-": monitor off
const std::string& Get_Config_AudioMonitorDeviceUid_Default();   // "~": the system's default output
const std::string& Get_Config_VideoMonitorDisplayUid_None();     // "-": monitor off
const std::string& Get_Config_VideoMonitorDisplayUid_Window();   // "window": a window of its own

struct Config {
  // The user's stream key or a stream URL. A secret: never log it.
  std::string streamKey;
  bool whipSimulcast = false;
  // Frames per second; -1 stands for "source". Stored and served only.
  double fps = 25.0;
  int videoBitrate = 2500;  // kbit/s
  UserVideoEncoderKind videoEncoder = UserVideoEncoderKind::AppleH264Hardware;
  int audioBitrate = 160;  // kbit/s
  std::string audioMonitorDeviceUid = "-";
  std::string videoMonitorDisplayUid = "-";
  int volume = 100;  // percent
  UserStreamingMode streamingMode = UserStreamingMode::Automatic;
  int streamingModeSwitchDelayMs = 600;
  // The monitor window's frame as rectangle text; empty when none was saved.
  std::string videoMonitorWindowFrameQe;

  // The frame rate under `key` of `value`: the number, -1 for exactly "source", otherwise (and when
  // `value` is no object or lacks the key) the `fps` of `fallback`. Never fails.
  static double ReadJsonObjectFpsKeyValue(const nlohmann::json& value, std::string_view key,
                                          const Config& fallback);
  // Sets `key` to "source" when `config.fps` is -1 (within 0.001), else to the number.
  static void WriteJsonObjectFpsKeyValue(nlohmann::json* object, std::string_view key,
                                         const Config& config);

  // Every field equal, strings byte for byte; `fps` counts as equal within 0.001.
  bool operator==(const Config& other) const;
};

Config MakeDefaultConfig();

// Repairs the record in place (white space out of the texts, numbers clamped to their ranges) and
// returns whether it changed anything.
bool FixConfig(Config* config);

// Removes every white-space character ("C" locale: blank, \t, \n, \v, \f, \r) wherever it stands
// and returns whether it removed any. Bytes of 128 and above stay.
bool InPlaceTrimStdString(std::string* text);

// The plug-in's data folder, "$HOME/.config/Tamsel/Plugins/Avid Media Composer", worked out on first
// use and kept for the life of the process. None when HOME is unset, empty or not an absolute path:
// the settings then live in memory only, and nothing is ever written relative to "/" or the current
// folder. Files that belong beside "Config.json" go in this folder too.
const std::optional<std::filesystem::path>& GetConfigFileParentPathQ();
// The folder above plus "/Config.json", or none.
const std::optional<std::filesystem::path>& GetConfigFilePathQ();

// The same paths for a given value of HOME (null when unset).
std::optional<std::filesystem::path> MakeConfigFileParentPathQ(const char* home);
std::optional<std::filesystem::path> MakeConfigFilePathQ(const char* home);

// Whether anything exists at the file's path (false without a path). An error other than "not
// found" while looking (a folder that may not be searched) throws std::filesystem::filesystem_error.
bool DoesConfigFileExist();
// The record in the file, not repaired. A file that is missing gives the complete defaults; so does
// a file that cannot be used (unreadable, larger than kMaxConfigFileSize, malformed, or holding a
// known key of the wrong type), never a mixture, with a log line that says why.
Config ReadConfig();
// Writes the record to the file. Never throws and reports nothing to its caller: on any failure the
// file keeps its previous content, and the record stays in force in memory. A file at the path that
// cannot be used is first kept beside it (MakeUnusableConfigFilePath, mode 0600, logged), so that
// what the user had in it is never lost; one such copy is kept, the newest, which takes the place of
// an earlier one (logged). The file is not replaced only when it cannot be kept at all (logged).
void WriteConfig(const Config& config) noexcept;

// The three operations above on a given file; the folder of `filePath` is the data folder.
bool DoesConfigFileExistAt(const std::filesystem::path& filePath);
Config ReadConfigFrom(const std::filesystem::path& filePath);
void WriteConfigTo(const Config& config, const std::filesystem::path& filePath) noexcept;

// The largest settings file that is read: far above anything the plug-in writes (its texts come
// from requests of at most 16 KiB), far below what would hold up the editor's start.
inline constexpr std::uintmax_t kMaxConfigFileSize = 1 << 20;

// What reading a settings file found.
struct ConfigFileReading {
  // The record, not repaired; the complete defaults for a file that is missing or cannot be used.
  Config config;
  // Why the file at the path cannot be used, for the log: it names keys, never values. None for a
  // usable file and for a missing one.
  std::optional<std::string> unusableReasonQ;
};
// The file's reading, without a log line. A file above kMaxConfigFileSize is not read.
ConfigFileReading ReadConfigFileFrom(const std::filesystem::path& filePath);
// What a file's text gives.
ConfigFileReading MakeConfigFileReadingFromText(std::string_view text);
// Where a settings file that cannot be used is kept: its path with ".unusable" appended
// (".../Config.json.unusable").
std::filesystem::path MakeUnusableConfigFilePath(const std::filesystem::path& filePath);

// The record as the JSON object of the file and of the control API's settings document.
nlohmann::json MakeJsonObjectFromConfig(const Config& config);
// The record that a JSON object describes, key by key: a missing key keeps the value of `fallback`,
// unknown keys are ignored. None when `value` is no object or a known key other than "fps" holds a
// value of the wrong type. Integers accept any number (cut toward zero, saturated to the int range)
// and booleans; the enumerations read through their text conversions.
std::optional<Config> MakeConfigFromJsonObjectQ(const nlohmann::json& value, const Config& fallback);
// The record that a file's text holds, not repaired: the complete defaults for a text that is not
// strict JSON (comments included), not an object, or that holds a known key of the wrong type.
Config MakeConfigFromFileText(std::string_view text);
// The file's exact text: keys in byte order, no blanks, no trailing newline. Invalid UTF-8 in a text
// is replaced, never thrown on.
std::string MakeConfigFileText(const Config& config);

}  // namespace Tamsel
