#include "Settings/Config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>

#include "01-Base1/DebugLog.h"
#include "Settings/JsonText.h"

namespace Tamsel {
namespace {

constexpr std::string_view kFpsKey = "fps";
constexpr std::string_view kConfigFileName = "Config.json";
// Appended to the file's name for the kept copy of a file that could not be used.
constexpr std::string_view kUnusableSuffix = ".unusable";
// Below HOME, after the XDG default for configuration files.
constexpr std::string_view kDataFolderBelowHome = ".config/Tamsel/Plugins/Avid Media Composer";
constexpr double kFpsTolerance = 0.001;

bool IsCLocaleSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool ClampInPlace(int* value, int low, int high) {
  int clamped = std::clamp(*value, low, high);
  bool changed = clamped != *value;
  *value = clamped;
  return changed;
}

// A number from JSON as an int: fractions cut toward zero, values beyond the int range saturate
// (a plain conversion would be undefined or wrap, and 4294967346 would turn into 50).
int SaturatedIntFromJsonNumber(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT_MAX));
  }
  if (value.is_number_integer()) {
    return static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), INT_MIN, INT_MAX));
  }
  double number = std::trunc(value.get<double>());
  if (std::isnan(number)) return 0;
  return static_cast<int>(std::clamp<double>(number, INT_MIN, INT_MAX));
}

// The value-or-fallback rule for one key. Returns false, and names the key in `wrongKey`, when the
// key is present with a wrong type.
bool ReadStringKey(const nlohmann::json& object, std::string_view key, std::string* out, std::string_view* wrongKey) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) {
    *wrongKey = key;
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool ReadBoolKey(const nlohmann::json& object, std::string_view key, bool* out, std::string_view* wrongKey) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_boolean()) {
    *wrongKey = key;
    return false;
  }
  *out = it->get<bool>();
  return true;
}

bool ReadIntKey(const nlohmann::json& object, std::string_view key, int* out, std::string_view* wrongKey) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (it->is_boolean()) {
    *out = it->get<bool>() ? 1 : 0;
    return true;
  }
  if (!it->is_number()) {
    *wrongKey = key;
    return false;
  }
  *out = SaturatedIntFromJsonNumber(*it);
  return true;
}

// The record that the object `value` describes; none, with the first key of a wrong type in
// `wrongKey` (empty when `value` is no object), when it cannot be read.
std::optional<Config> ReadConfigKeysQ(const nlohmann::json& value, const Config& fallback, std::string_view* wrongKey) {
  *wrongKey = {};
  if (!value.is_object()) return std::nullopt;
  Config config = fallback;
  config.fps = Config::ReadJsonObjectFpsKeyValue(value, kFpsKey, fallback);

  std::string videoEncoderText(GetVideoEncoderKindString(fallback.videoEncoder));
  std::string streamingModeText(GetUserStreamingModeString(fallback.streamingMode));
  bool valid = ReadStringKey(value, kStreamKeyKey, &config.streamKey, wrongKey) &&
               ReadBoolKey(value, kWhipSimulcastKey, &config.whipSimulcast, wrongKey) &&
               ReadIntKey(value, kVideoBitrateKey, &config.videoBitrate, wrongKey) &&
               ReadStringKey(value, kVideoEncoderKey, &videoEncoderText, wrongKey) &&
               ReadIntKey(value, kAudioBitrateKey, &config.audioBitrate, wrongKey) &&
               ReadStringKey(value, kAudioMonitorDeviceUidKey, &config.audioMonitorDeviceUid, wrongKey) &&
               ReadStringKey(value, kVideoMonitorDisplayUidKey, &config.videoMonitorDisplayUid, wrongKey) &&
               ReadIntKey(value, kVolumeKey, &config.volume, wrongKey) &&
               ReadStringKey(value, kUserStreamingModeKey, &streamingModeText, wrongKey) &&
               ReadIntKey(value, kStreamingModeSwitchDelayMsKey, &config.streamingModeSwitchDelayMs, wrongKey) &&
               ReadStringKey(value, kVideoMonitorWindowFrameQeKey, &config.videoMonitorWindowFrameQe, wrongKey);
  if (!valid) return std::nullopt;
  config.videoEncoder = MakeVideoEncoderKindFromString(videoEncoderText);
  config.streamingMode = MakeUserStreamingModeFromString(streamingModeText);
  return config;
}

// What is at a settings file's path, as far as reading it goes.
struct FileContent {
  enum class Kind { Missing, Text, Unusable };
  Kind kind = Kind::Missing;
  std::string text;            // Kind::Text
  std::string unusableReason;  // Kind::Unusable
};

// The whole content of a regular file of at most kMaxConfigFileSize bytes; a larger one is not read.
// Opening does not block on a pipe at the path.
FileContent ReadFileContent(const std::filesystem::path& filePath) {
  FileContent content;
  int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return content;
    content.kind = FileContent::Kind::Unusable;
    content.unusableReason = fmt::format("it cannot be opened: {}", std::strerror(errno));
    return content;
  }
  content.kind = FileContent::Kind::Unusable;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    content.unusableReason = "it is not a file";
  } else if (static_cast<std::uintmax_t>(status.st_size) > kMaxConfigFileSize) {
    content.unusableReason = fmt::format("it holds {} bytes, more than the {} a settings file may have",
                                         status.st_size, kMaxConfigFileSize);
  } else {
    content.kind = FileContent::Kind::Text;
    char buffer[4096];
    for (;;) {
      ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        content.kind = FileContent::Kind::Unusable;
        content.unusableReason = fmt::format("it cannot be read: {}", std::strerror(errno));
        break;
      }
      if (count == 0) break;
      content.text.append(buffer, static_cast<std::size_t>(count));
      // A file that grows while it is read is not read on without end.
      if (content.text.size() > kMaxConfigFileSize) {
        content.kind = FileContent::Kind::Unusable;
        content.unusableReason = fmt::format("it holds more than the {} bytes a settings file may have",
                                             kMaxConfigFileSize);
        break;
      }
    }
  }
  if (content.kind == FileContent::Kind::Unusable) content.text.clear();
  ::close(fd);
  return content;
}

// Creates `folder` and its missing parents, each private to the user (mode 0700 whatever the umask).
// Folders that exist already are left as they are.
bool CreatePrivateFolders(const std::filesystem::path& folder) {
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return true;
  if (folder.has_relative_path() && folder.parent_path() != folder &&
      !CreatePrivateFolders(folder.parent_path())) {
    return false;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(folder, error);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The temporary file of a write is the file's name, this suffix and mkostemp's six characters.
constexpr std::string_view kTemporarySuffix = ".tmp-";
constexpr std::size_t kTemporaryUniqueLength = 6;

bool IsTemporaryFileName(std::string_view name, std::string_view fileName) {
  if (!name.starts_with(fileName)) return false;
  name.remove_prefix(fileName.size());
  if (!name.starts_with(kTemporarySuffix)) return false;
  name.remove_prefix(kTemporarySuffix.size());
  return name.size() == kTemporaryUniqueLength &&
         std::ranges::all_of(name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Removes the temporary files that writes cut short by a crash left beside `filePath`. (A write of
// another process at this very moment would lose its temporary file and fail as a whole: the file
// it would have replaced stays intact.)
void RemoveStrayTemporaryFiles(const std::filesystem::path& filePath) {
  const std::string fileName = filePath.filename().string();
  std::error_code error;
  for (std::filesystem::directory_iterator it(filePath.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error) && IsTemporaryFileName(it->path().filename().string(), fileName)) {
      ::unlink(it->path().c_str());
    }
  }
}

// Makes a rename in `folder` durable.
void SyncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes `text` to a new file beside `filePath`, syncs it and renames it into place, then syncs the
// folder, so that a failure at any point (disk full, a crash, a power cut) leaves the previous file
// or the new one whole. The new file is readable by its owner only: it holds the stream key.
bool ReplaceFileContent(const std::filesystem::path& filePath, std::string_view text) {
  RemoveStrayTemporaryFiles(filePath);
  std::string temporaryPath = filePath.string();
  temporaryPath += kTemporarySuffix;
  temporaryPath.append(kTemporaryUniqueLength, 'X');
  int fd = ::mkostemp(temporaryPath.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (written && ::rename(temporaryPath.c_str(), filePath.c_str()) == 0) {
    SyncFolder(filePath.parent_path());
    return true;
  }
  ::unlink(temporaryPath.c_str());
  return false;
}

// Whether the regular file `keptPath` holds the bytes of the file at `filePath` (whose status is
// `status`): it is the same file, or one of the same size, within the settings file's limit, with
// the same content.
bool HoldsSameBytes(const std::filesystem::path& keptPath, const std::filesystem::path& filePath,
                    const struct stat& status) {
  struct stat keptStatus {};
  if (::lstat(keptPath.c_str(), &keptStatus) != 0 || !S_ISREG(keptStatus.st_mode)) return false;
  if (keptStatus.st_dev == status.st_dev && keptStatus.st_ino == status.st_ino) return true;
  if (keptStatus.st_size != status.st_size) return false;
  FileContent kept = ReadFileContent(keptPath);
  FileContent current = ReadFileContent(filePath);
  return kept.kind == FileContent::Kind::Text && current.kind == FileContent::Kind::Text && kept.text == current.text;
}

// Before the file at `filePath` is replaced, a settings file that cannot be used (the reading gave
// the defaults in its place) is kept beside it as "<name>.unusable", readable by its owner only, so
// that nothing the user had in it, the stream key above all, is lost. One copy is kept, the newest:
// a later unusable file started from what the plug-in wrote after the earlier copy was kept (and
// logged), so it takes that copy's place, and the save goes ahead. Returns whether the file may be
// replaced: false only when it could not be kept at all.
bool KeepUnusableFileIfNeeded(const std::filesystem::path& filePath) {
  struct stat status {};
  // Nothing to lose: nothing there, an empty file, or none of its own (a folder, which the write
  // cannot replace anyway, or a link, whose target the write leaves alone).
  if (::lstat(filePath.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) return true;
  ConfigFileReading reading = ReadConfigFileFrom(filePath);
  if (!reading.unusableReasonQ) return true;
  const std::string& reason = *reading.unusableReasonQ;
  const std::filesystem::path keptPath = MakeUnusableConfigFilePath(filePath);
  // Kept already, by a write that was cut short before it replaced the file.
  if (HoldsSameBytes(keptPath, filePath, status)) return true;

  // The earlier copy is removed before the new one takes its name, not replaced in one step: until
  // the save replaces the file, the file itself still holds what is to be kept, so a crash in
  // between loses only the earlier copy, which is given up anyway.
  struct stat keptStatus {};
  const bool replacesEarlierCopy = ::lstat(keptPath.c_str(), &keptStatus) == 0;
  if (replacesEarlierCopy) ::unlink(keptPath.c_str());

  // A second name keeps the file where it is until the new one replaces it. Where no link can be
  // made (a file system without them, a file of another user), the file is moved instead.
  bool isKept = ::link(filePath.c_str(), keptPath.c_str()) == 0;
  if (!isKept && errno != EEXIST) {
    isKept = ::renameat2(AT_FDCWD, filePath.c_str(), AT_FDCWD, keptPath.c_str(), RENAME_NOREPLACE) == 0;
  }
  const int keepError = errno;
  if (!isKept) {
    // Something that is no file of ours sits at the kept copy's name (a folder), or the folder
    // takes no new names: replacing the file now would lose it.
    DebugLog("Tamsel::WriteConfig: Error: \"{}\" cannot be used ({}), and it cannot be kept as \"{}\" ({}): "
             "the settings are not saved",
             filePath.string(), reason, keptPath.string(), std::strerror(keepError));
    return false;
  }
  ::chmod(keptPath.c_str(), 0600);
  SyncFolder(filePath.parent_path());
  DebugLog("Tamsel::WriteConfig: \"{}\" cannot be used ({}): it is kept as \"{}\"{}, and the settings in force "
           "are saved in its place",
           filePath.string(), reason, keptPath.string(),
           replacesEarlierCopy ? " in place of the earlier kept copy" : "");
  return true;
}

}  // namespace

const std::string& Get_Config_AudioMonitorDeviceUid_None() {
  static const std::string kValue = "-";
  return kValue;
}

const std::string& Get_Config_AudioMonitorDeviceUid_Default() {
  static const std::string kValue = "~";
  return kValue;
}

const std::string& Get_Config_VideoMonitorDisplayUid_None() {
  static const std::string kValue = "-";
  return kValue;
}

const std::string& Get_Config_VideoMonitorDisplayUid_Window() {
  static const std::string kValue = "window";
  return kValue;
}

double Config::ReadJsonObjectFpsKeyValue(const nlohmann::json& value, std::string_view key,
                                         const Config& fallback) {
  if (!value.is_object()) return fallback.fps;
  auto it = value.find(key);
  if (it == value.end()) return fallback.fps;
  if (it->is_number()) return it->get<double>();
  if (it->is_string() && it->get_ref<const std::string&>() == kSpecialFpsString_Source) return -1.0;
  return fallback.fps;
}

void Config::WriteJsonObjectFpsKeyValue(nlohmann::json* object, std::string_view key,
                                        const Config& config) {
  if (std::abs(config.fps + 1.0) < kFpsTolerance) {
    (*object)[key] = kSpecialFpsString_Source;
  } else {
    (*object)[key] = config.fps;
  }
}

bool Config::operator==(const Config& other) const {
  return streamKey == other.streamKey && whipSimulcast == other.whipSimulcast &&
         std::abs(fps - other.fps) < kFpsTolerance && videoBitrate == other.videoBitrate &&
         videoEncoder == other.videoEncoder && audioBitrate == other.audioBitrate &&
         audioMonitorDeviceUid == other.audioMonitorDeviceUid &&
         videoMonitorDisplayUid == other.videoMonitorDisplayUid && volume == other.volume &&
         streamingMode == other.streamingMode &&
         streamingModeSwitchDelayMs == other.streamingModeSwitchDelayMs &&
         videoMonitorWindowFrameQe == other.videoMonitorWindowFrameQe;
}

Config MakeDefaultConfig() {
  Config config;
  config.audioMonitorDeviceUid = Get_Config_AudioMonitorDeviceUid_None();
  config.videoMonitorDisplayUid = Get_Config_VideoMonitorDisplayUid_None();
  config.videoEncoder = GetDefaultVideoEncoderKind();
  config.streamingMode = GetDefaultUserStreamingMode();
  return config;
}

bool InPlaceTrimStdString(std::string* text) {
  auto removedBegin = std::remove_if(text->begin(), text->end(), IsCLocaleSpace);
  bool changed = removedBegin != text->end();
  text->erase(removedBegin, text->end());
  return changed;
}

bool FixConfig(Config* config) {
  bool changed = InPlaceTrimStdString(&config->streamKey);

  // "source" (-1) is clamped like any other value.
  double clampedFps = std::clamp(config->fps, 1.0, 120.0);
  if (std::abs(clampedFps - config->fps) >= kFpsTolerance) {
    config->fps = clampedFps;
    changed = true;
  }

  changed |= ClampInPlace(&config->videoBitrate, 1200, 8000);
  changed |= ClampInPlace(&config->audioBitrate, 160, 320);
  changed |= InPlaceTrimStdString(&config->audioMonitorDeviceUid);
  changed |= InPlaceTrimStdString(&config->videoMonitorDisplayUid);
  changed |= ClampInPlace(&config->volume, 0, 100);
  changed |= ClampInPlace(&config->streamingModeSwitchDelayMs, 0, 10000);
  changed |= InPlaceTrimStdString(&config->videoMonitorWindowFrameQe);
  return changed;
}

std::optional<std::filesystem::path> MakeConfigFileParentPathQ(const char* home) {
  // Without a usable HOME there is no data folder: a relative or empty path would land in "/" or
  // wherever the editor happens to run.
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / kDataFolderBelowHome;
}

std::optional<std::filesystem::path> MakeConfigFilePathQ(const char* home) {
  auto folder = MakeConfigFileParentPathQ(home);
  if (!folder) return std::nullopt;
  return *folder / kConfigFileName;
}

const std::optional<std::filesystem::path>& GetConfigFileParentPathQ() {
  static const std::optional<std::filesystem::path> sPath = MakeConfigFileParentPathQ(std::getenv("HOME"));
  return sPath;
}

const std::optional<std::filesystem::path>& GetConfigFilePathQ() {
  static const std::optional<std::filesystem::path> sPath = [] {
    const auto& folder = GetConfigFileParentPathQ();
    return folder ? std::optional(*folder / kConfigFileName) : std::nullopt;
  }();
  return sPath;
}

nlohmann::json MakeJsonObjectFromConfig(const Config& config) {
  nlohmann::json object = nlohmann::json::object();
  object[kStreamKeyKey] = config.streamKey;
  object[kWhipSimulcastKey] = config.whipSimulcast;
  object[kVideoBitrateKey] = config.videoBitrate;
  object[kVideoEncoderKey] = GetVideoEncoderKindString(config.videoEncoder);
  object[kAudioBitrateKey] = config.audioBitrate;
  object[kAudioMonitorDeviceUidKey] = config.audioMonitorDeviceUid;
  object[kVideoMonitorDisplayUidKey] = config.videoMonitorDisplayUid;
  object[kVolumeKey] = config.volume;
  object[kUserStreamingModeKey] = GetUserStreamingModeString(config.streamingMode);
  object[kStreamingModeSwitchDelayMsKey] = config.streamingModeSwitchDelayMs;
  object[kVideoMonitorWindowFrameQeKey] = config.videoMonitorWindowFrameQe;
  Config::WriteJsonObjectFpsKeyValue(&object, kFpsKey, config);
  return object;
}

std::optional<Config> MakeConfigFromJsonObjectQ(const nlohmann::json& value, const Config& fallback) {
  std::string_view wrongKey;
  return ReadConfigKeysQ(value, fallback, &wrongKey);
}

std::string MakeConfigFileText(const Config& config) {
  // The default object type keeps its keys sorted byte-wise, which is the file's key order.
  return MakeJsonObjectFromConfig(config).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool DoesConfigFileExistAt(const std::filesystem::path& filePath) {
  return std::filesystem::exists(filePath);
}

ConfigFileReading MakeConfigFileReadingFromText(std::string_view text) {
  ConfigFileReading reading{MakeDefaultConfig(), std::nullopt};
  // The parser's own messages quote the text, the stream key perhaps: only the kind of fault is
  // told.
  std::optional<nlohmann::json> valueQ = ParseStrictJsonTextQ(text);
  if (!valueQ) {
    reading.unusableReasonQ = text.empty() ? "it is empty" : "it is not strict JSON";
    return reading;
  }
  std::string_view wrongKey;
  if (std::optional<Config> configQ = ReadConfigKeysQ(*valueQ, reading.config, &wrongKey)) {
    reading.config = *configQ;
  } else if (wrongKey.empty()) {
    reading.unusableReasonQ = "it holds no JSON object";
  } else {
    reading.unusableReasonQ = fmt::format("its key \"{}\" holds a value of the wrong type", wrongKey);
  }
  return reading;
}

Config MakeConfigFromFileText(std::string_view text) {
  return MakeConfigFileReadingFromText(text).config;
}

ConfigFileReading ReadConfigFileFrom(const std::filesystem::path& filePath) {
  FileContent content = ReadFileContent(filePath);
  switch (content.kind) {
    case FileContent::Kind::Missing:
      return ConfigFileReading{MakeDefaultConfig(), std::nullopt};
    case FileContent::Kind::Unusable:
      return ConfigFileReading{MakeDefaultConfig(), std::move(content.unusableReason)};
    case FileContent::Kind::Text:
      break;
  }
  return MakeConfigFileReadingFromText(content.text);
}

Config ReadConfigFrom(const std::filesystem::path& filePath) {
  ConfigFileReading reading = ReadConfigFileFrom(filePath);
  if (reading.unusableReasonQ) {
    DebugLog("Tamsel::ReadConfig: \"{}\" cannot be used ({}): the settings start from their defaults",
             filePath.string(), *reading.unusableReasonQ);
  }
  return reading.config;
}

std::filesystem::path MakeUnusableConfigFilePath(const std::filesystem::path& filePath) {
  std::filesystem::path keptPath = filePath;
  keptPath += kUnusableSuffix;
  return keptPath;
}

void WriteConfigTo(const Config& config, const std::filesystem::path& filePath) noexcept {
  try {
    if (!CreatePrivateFolders(filePath.parent_path())) return;
    if (!KeepUnusableFileIfNeeded(filePath)) return;
    ReplaceFileContent(filePath, MakeConfigFileText(config));
  } catch (...) {
    // Out of memory while building the text: the settings stay in force in memory.
  }
}

bool DoesConfigFileExist() {
  const auto& filePath = GetConfigFilePathQ();
  return filePath && DoesConfigFileExistAt(*filePath);
}

Config ReadConfig() {
  const auto& filePath = GetConfigFilePathQ();
  return filePath ? ReadConfigFrom(*filePath) : MakeDefaultConfig();
}

void WriteConfig(const Config& config) noexcept {
  const auto& filePath = GetConfigFilePathQ();
  if (filePath) WriteConfigTo(config, *filePath);
}

}  // namespace Tamsel
