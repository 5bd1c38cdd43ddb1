/*
 * Checks the settings record from its exact JSON text through repair and tolerant reading to how
 * it is replaced on disk. The plain tests work on values in memory; the fixture's tests each get a
 * temporary folder and call the functions that take a file path, so the user's real settings stay
 * out of reach. Most expected records are the defaults plus a small change, and tables pair an
 * input with that change. Below the recorder, this program defines `fsync` and `rename` itself, so
 * that a test can see their order. Cases that need an ordinary user's permissions or another HOME
 * run in child processes, which report back through their exit status.
 */
#include "Settings/Config.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The file format byte for byte: keys in byte order, no blanks, and `fps` with its decimal point
// because it is a double. A changed default or key name has to be changed here too; several tests
// compare a whole file with this text.
constexpr std::string_view kDefaultFileText =
    R"({"audioBitrate":160,"audioMonitorDeviceUid":"-","fps":25.0,"streamKey":"",)"
    R"("streamingMode":"automatic","streamingModeSwitchDelayMs":600,"videoBitrate":2500,)"
    R"("videoEncoder":"apple_vt_h264_hw","videoMonitorDisplayUid":"-","videoMonitorWindowFrameQe":"",)"
    R"("volume":100,"whipSimulcast":false})";

// A file that cannot be opened gives an empty text rather than a failure, so a missing file shows
// up in the caller's comparison.
std::string ReadFile(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// Replaces what the file held. The view's whole length is written, NUL bytes included. The folder
// must exist already: a failed open goes unnoticed here, which is why tests create `_folder`
// first.
void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream << text;
}

// The permission bits without the file type. A failed `stat` is reported with EXPECT, since ASSERT
// cannot be used in a function that returns a value, and the zeroed status then gives mode 0.
mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A fresh folder per test, removed afterwards.
class ConfigFileTest : public testing::Test {
 protected:
  // Creates the root but not `_folder`: tests that place a raw file make the folder themselves,
  // the others leave that to WriteConfigTo.
  void SetUp() override {
    // `mkdtemp` overwrites the six X's in place, so after the call `pattern` holds the name of the
    // folder that was really made.
    std::string pattern = (fs::temp_directory_path() / "tamsel-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    _root = pattern;
    _folder = _root / "data";
    _file = _folder / "Config.json";
  }
  void TearDown() override {
    std::error_code error;
    // A test may have taken the write permission off the folder, and then its entries could not be
    // removed by an ordinary user. The error code takes up the case of a test that never created
    // the folder.
    fs::permissions(_folder, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(_root, error);
  }

  // Runs `body` in a child process that file permissions bind: one that has given root up for the
  // user "nobody" when the test runs as root (as CI does), which reads and writes past them. The
  // child's failures are the test's.
  void ExpectAsAnOrdinaryUser(const std::function<void()>& body) {
    // 65534 serves for both ids when the system has no entry for "nobody".
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
    // The child works on a copy of this process's memory: what `body` changes in variables is lost
    // to the test, and only files and the exit status come back.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // The order matters. Changing the owner, the groups and the group id needs root, so the user
      // id goes last. The final `setuid(0)` has to fail: if it succeeded, the process could still
      // become root and permissions would not bind it.
      if (::geteuid() == 0) {
        // The test's folder is root's own; the user takes it over.
        if (::chown(_root.c_str(), uid, gid) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
            ::setuid(uid) != 0 || ::setuid(0) == 0) {
          // Status 2 tells a failed preparation apart from status 1, a failed expectation in
          // `body`. Both leave by `_exit`, so the child never returns into the test runner or runs
          // TearDown on the folder it shares with the parent.
          std::fprintf(stderr, "giving root up failed: %s\n", std::strerror(errno));
          ::_exit(2);
        }
      }
      // An ASSERT inside `body` merely returns from it; the failure is still picked up by
      // HasFailure and becomes status 1.
      body();
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only a normal end with status 0 counts. For anything else the message gives the exit status
    // or the signal's number.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child that acts as an ordinary user " << (WIFEXITED(status) ? "ended with " : "was ended by signal ")
        << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  }

  // Bare names in the unspecified order of the directory iterator, so a caller that expects more
  // than one entry has to sort them or compare without order. Throws when the folder does not
  // exist.
  std::vector<fs::path> FolderEntries() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(_folder)) entries.push_back(entry.path().filename());
    return entries;
  }

  fs::path _root;
  fs::path _folder;
  fs::path _file;
};

// The defaults with `change` applied. A null function gives the plain defaults, which the tables
// below use for "reads as the defaults" and "nothing to prepare".
Config Defaults(std::function<void(Config&)> change = nullptr) {
  Config config = MakeDefaultConfig();
  if (change) change(config);
  return config;
}

// Records the fsync and rename calls of this process while it lives (one at a time), through the
// two interposers below: the order of syncs and renames is what makes a write durable, and
// nothing else shows it.
class FileSyncRecorder {
 public:
  // Registers itself as the one receiver of events. A second recorder would take the first one's
  // place, and the end of either clears the pointer, so their lifetimes must not overlap.
  FileSyncRecorder() { sActive.store(this); }
  ~FileSyncRecorder() { sActive.store(nullptr); }

  // Called by the interposers for each call in the process. Without a recorder the event is
  // dropped, so other tests run through them unaffected.
  static void Record(std::string event) {
    if (FileSyncRecorder* recorder = sActive.load()) {
      // The lock guards the list, not the recorder's lifetime: the calls to be recorded must have
      // returned before the recorder goes out of scope.
      std::lock_guard lock(recorder->_mutex);
      recorder->_events.push_back(std::move(event));
    }
  }
  // Hands out a copy made under the lock, so later events do not change what the caller compares.
  std::vector<std::string> Events() {
    std::lock_guard lock(_mutex);
    return _events;
  }

 private:
  static inline std::atomic<FileSyncRecorder*> sActive{nullptr};
  std::mutex _mutex;
  std::vector<std::string> _events;
};

// Finds the definition that comes after this program's own in the dynamic linker's search order,
// which is the C library's. Looking the name up in the ordinary way would find the interposer
// again and recurse without end.
template <typename Function>
Function* FindNextDefinition(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace Tamsel

// Takes the place of the library's `fsync` for callers that the dynamic linker binds to this
// program; C linkage gives it the same symbol name. It notes the call, then passes it on, so the
// sync still happens.
extern "C" int fsync(int fd) {
  static auto* const next = Tamsel::FindNextDefinition<int(int)>("fsync");
  std::error_code error;
  // A descriptor carries no name, but its link under /proc/self/fd gives the path of the open file
  // with symbolic links resolved. The error code keeps a failed lookup from throwing out of a C
  // function; the event then ends after "fsync ".
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  Tamsel::FileSyncRecorder::Record("fsync " + path.string());
  return next(fd);
}

// Records the target alone, as the source has a random ending. The event is noted before the call
// is made, so an attempt that fails is listed too.
extern "C" int rename(const char* from, const char* to) {
  static auto* const next = Tamsel::FindNextDefinition<int(const char*, const char*)>("rename");
  Tamsel::FileSyncRecorder::Record(std::string("rename ") + to);
  return next(from, to);
}

namespace Tamsel {
namespace {

TEST(ConfigTest, DefaultRecordMakesTheExactFileText) {
  Config config = MakeDefaultConfig();
  EXPECT_EQ(config.streamKey, "");
  EXPECT_EQ(config.audioMonitorDeviceUid, Get_Config_AudioMonitorDeviceUid_None());
  EXPECT_EQ(config.videoMonitorDisplayUid, Get_Config_VideoMonitorDisplayUid_None());
  EXPECT_EQ(config.videoEncoder, UserVideoEncoderKind::AppleH264Hardware);
  EXPECT_EQ(config.streamingMode, UserStreamingMode::Automatic);

  std::string text = MakeConfigFileText(config);
  EXPECT_EQ(text, kDefaultFileText);
  // A check on the constant itself: the comparison above would still pass if the code and the
  // expected text were changed alike.
  EXPECT_EQ(text.size(), 284u);
}

TEST(ConfigTest, SpecialIdentifierValues) {
  EXPECT_EQ(Get_Config_AudioMonitorDeviceUid_None(), "-");
  EXPECT_EQ(Get_Config_AudioMonitorDeviceUid_Default(), "~");
  EXPECT_EQ(Get_Config_VideoMonitorDisplayUid_None(), "-");
  EXPECT_EQ(Get_Config_VideoMonitorDisplayUid_Window(), "window");
  // Two calls give the same object, so a caller may hold on to the reference instead of copying
  // the text.
  EXPECT_EQ(&Get_Config_VideoMonitorDisplayUid_Window(), &Get_Config_VideoMonitorDisplayUid_Window());
}

TEST(ConfigTest, FpsComparesWithinOneThousandthAndEveryOtherFieldExactly) {
  Config a = MakeDefaultConfig();
  // A difference of 0.0009 counts as equal, one of 0.001 no longer does.
  EXPECT_EQ(a, Defaults([](Config& c) { c.fps = 25.0009; }));
  EXPECT_NE(a, Defaults([](Config& c) { c.fps = 25.001; }));
  // One entry for each field but `fps`. A new field needs an entry here, or its absence from the
  // comparison operator would go unnoticed.
  const std::function<void(Config&)> changes[] = {
      [](Config& c) { c.streamKey = "k"; },
      [](Config& c) { c.whipSimulcast = true; },
      [](Config& c) { c.videoBitrate = 2501; },
      [](Config& c) { c.videoEncoder = UserVideoEncoderKind::X264Software; },
      [](Config& c) { c.audioBitrate = 161; },
      [](Config& c) { c.audioMonitorDeviceUid = "~"; },
      [](Config& c) { c.videoMonitorDisplayUid = "window"; },
      [](Config& c) { c.volume = 99; },
      [](Config& c) { c.streamingMode = UserStreamingMode::Gui; },
      [](Config& c) { c.streamingModeSwitchDelayMs = 601; },
      [](Config& c) { c.videoMonitorWindowFrameQe = "{{0,0},{1,1}}"; },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    EXPECT_NE(a, Defaults(changes[i])) << "field change " << i;
  }
}

// Each case checks two things: the record after the repair, and that the return value says
// truthfully whether anything changed.
TEST(ConfigTest, RepairTrimsTextsAndClampsNumbers) {
  struct Case {
    const char* name;
    std::function<void(Config&)> before;
    std::function<void(Config&)> after;  // null: unchanged
  };
  // The cases show the ranges: fps 1 to 120, video 1200 to 8000, audio 160 to 320, volume 0 to
  // 100, delay 0 to 10000. An fps of 0.9995 lies within 0.001 of the lower bound and is left as it
  // is, while 0.99 is raised to 1. The repair gives -1 ("source") no special treatment: it is
  // below the range and becomes 1.
  const Case cases[] = {
      {"defaults", nullptr, nullptr},
      {"stream key blanks", [](Config& c) { c.streamKey = " ab c\n"; }, [](Config& c) { c.streamKey = "abc"; }},
      {"every C space, high bytes stay",
       [](Config& c) { c.videoMonitorDisplayUid = "\t\v\f\rdis play\xc3\xa4"; },
       [](Config& c) { c.videoMonitorDisplayUid = "display\xc3\xa4"; }},
      {"device uid", [](Config& c) { c.audioMonitorDeviceUid = "dev ice"; },
       [](Config& c) { c.audioMonitorDeviceUid = "device"; }},
      {"window frame", [](Config& c) { c.videoMonitorWindowFrameQe = "{{0, 0}, {640, 360}}"; },
       [](Config& c) { c.videoMonitorWindowFrameQe = "{{0,0},{640,360}}"; }},
      {"fps within tolerance of 1", [](Config& c) { c.fps = 0.9995; }, nullptr},
      {"fps below 1", [](Config& c) { c.fps = 0.99; }, [](Config& c) { c.fps = 1.0; }},
      {"fps source", [](Config& c) { c.fps = -1.0; }, [](Config& c) { c.fps = 1.0; }},
      {"fps above 120", [](Config& c) { c.fps = 240.0; }, [](Config& c) { c.fps = 120.0; }},
      {"bitrates low",
       [](Config& c) { c.videoBitrate = 1199; c.audioBitrate = 0; },
       [](Config& c) { c.videoBitrate = 1200; c.audioBitrate = 160; }},
      {"bitrates high",
       [](Config& c) { c.videoBitrate = INT_MAX; c.audioBitrate = 321; },
       [](Config& c) { c.videoBitrate = 8000; c.audioBitrate = 320; }},
      {"bounds stay", [](Config& c) { c.videoBitrate = 8000; c.audioBitrate = 320; c.volume = 0; c.streamingModeSwitchDelayMs = 10000; },
       nullptr},
      {"volume and delay",
       [](Config& c) { c.volume = -5; c.streamingModeSwitchDelayMs = INT_MIN; },
       [](Config& c) { c.volume = 0; c.streamingModeSwitchDelayMs = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = Defaults(c.before);
    // `after` is applied on top of `before`, so it names just the repaired fields. Without it the
    // expected record is a copy taken before the repair runs.
    Config expected = c.after ? Defaults([&](Config& e) { if (c.before) c.before(e); c.after(e); }) : config;
    EXPECT_EQ(FixConfig(&config), c.after != nullptr);
    EXPECT_EQ(config, expected);
    // The comparison above lets `fps` differ by up to 0.001 and would accept 0.9995 turned into
    // 1.0; this one does not.
    EXPECT_DOUBLE_EQ(config.fps, expected.fps);
  }
}

TEST(ConfigTest, InPlaceTrimRemovesInnerWhiteSpace) {
  std::string text = " a\tb c\n";
  EXPECT_TRUE(InPlaceTrimStdString(&text));
  EXPECT_EQ(text, "abc");
  // A text without white space is left alone and reported as unchanged, so a second pass finds
  // nothing to do.
  EXPECT_FALSE(InPlaceTrimStdString(&text));
  EXPECT_EQ(text, "abc");
}

TEST(ConfigTest, FpsKeyReadsNumbersAndSourceAndFallsBackForAnythingElse) {
  // 12.5 is neither the default rate nor a number in the table, so a result of 12.5 can only come
  // from the fallback.
  Config fallback = Defaults([](Config& c) { c.fps = 12.5; });
  struct Case {
    const char* json;
    double fps;
  };
  // Just a JSON number or the exact text "source" is taken. "Source" in capitals, a number in
  // quotes, and a root that is an array all give the fallback, without an error.
  const Case cases[] = {
      {R"({"fps":29.97})", 29.97}, {R"({"fps":60})", 60.0},       {R"({"fps":"source"})", -1.0},
      {R"({"fps":"Source"})", 12.5}, {R"({"fps":null})", 12.5},   {R"({"fps":true})", 12.5},
      {R"({"fps":[1]})", 12.5},    {R"({"fps":{}})", 12.5},       {R"({"fps":"30"})", 12.5},
      {R"({})", 12.5},             {R"([25])", 12.5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(Config::ReadJsonObjectFpsKeyValue(nlohmann::json::parse(c.json), "fps", fallback), c.fps)
        << c.json;
  }

  nlohmann::json object = nlohmann::json::object();
  // -1.0005 is within 0.001 of -1 and so is written as "source". The second write to the same
  // object shows that the key's value is replaced, here by a number.
  Config::WriteJsonObjectFpsKeyValue(&object, "fps", Defaults([](Config& c) { c.fps = -1.0005; }));
  EXPECT_EQ(object.dump(), R"({"fps":"source"})");
  Config::WriteJsonObjectFpsKeyValue(&object, "fps", Defaults([](Config& c) { c.fps = 1.0; }));
  EXPECT_EQ(object.dump(), R"({"fps":1.0})");
}

TEST(ConfigTest, JsonObjectKeepsTheFallbackForMissingKeys) {
  // These three values differ from the defaults, so a missing key that fell back to the defaults
  // instead of `current` would be caught.
  Config current = Defaults([](Config& c) { c.volume = 30; c.streamingMode = UserStreamingMode::Gui; c.fps = 50.0; });
  auto read = MakeConfigFromJsonObjectQ(nlohmann::json::parse(R"({"videoBitrate":3000})"), current);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, Defaults([](Config& c) {
              c.volume = 30;
              c.streamingMode = UserStreamingMode::Gui;
              c.fps = 50.0;
              c.videoBitrate = 3000;
            }));
  // One value of the wrong type rejects the whole object; it is not skipped in favour of the
  // fallback.
  EXPECT_FALSE(MakeConfigFromJsonObjectQ(nlohmann::json::parse(R"({"volume":"50"})"), current).has_value());
  EXPECT_FALSE(MakeConfigFromJsonObjectQ(nlohmann::json::parse(R"([])"), current).has_value());
}

// Each text is read and compared, then repaired and compared again, because reading by itself
// leaves values outside their ranges.
TEST_F(ConfigFileTest, ReadCasesGiveTheRecordOrTheCompleteDefaults) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Config&)> read;      // null: the defaults
    std::function<void(Config&)> repaired;  // null: as read
  };
  // Booleans count as 1 and 0 for an integer, but a number is no boolean. Fractions are cut, so
  // -0.7 becomes 0 and needs no repair. An unusable `fps` gives up that key alone, while another
  // key of the wrong type, such as "50" in quotes for the volume, gives up the whole record. 1e400
  // does not fit a double and makes the text unusable.
  const Case cases[] = {
      {"one key", R"({"volume":50})", [](Config& c) { c.volume = 50; }, nullptr},
      {"unknown keys ignored", R"({"volume":50,"colour":"red","nested":{"a":1}})", [](Config& c) { c.volume = 50; },
       nullptr},
      {"string for a number", R"({"volume":"50"})", nullptr, nullptr},
      {"number for a bool", R"({"volume":50,"whipSimulcast":1})", nullptr, nullptr},
      {"null for a string", R"({"streamKey":null})", nullptr, nullptr},
      {"number for an enum text", R"({"streamingMode":2})", nullptr, nullptr},
      {"bool for an int", R"({"videoBitrate":true,"volume":false})",
       [](Config& c) { c.videoBitrate = 1; c.volume = 0; }, [](Config& c) { c.videoBitrate = 1200; }},
      {"fractions cut toward zero", R"({"volume":49.9,"audioBitrate":200.99,"streamingModeSwitchDelayMs":-0.7})",
       [](Config& c) { c.volume = 49; c.audioBitrate = 200; c.streamingModeSwitchDelayMs = 0; }, nullptr},
      {"huge numbers saturate before the repair",
       R"({"volume":1e10,"videoBitrate":4294967346,"audioBitrate":-1e300,)"
       R"("streamingModeSwitchDelayMs":-9223372036854775808})",
       [](Config& c) {
         c.volume = INT_MAX;
         // 4294967346 is 2^32 + 50. Cut to 32 bits it would come out as 50; saturated it is
         // INT_MAX, which the repair then lowers to 8000.
         c.videoBitrate = INT_MAX;
         c.audioBitrate = INT_MIN;
         c.streamingModeSwitchDelayMs = INT_MIN;
       },
       [](Config& c) { c.volume = 100; c.videoBitrate = 8000; c.audioBitrate = 160; c.streamingModeSwitchDelayMs = 0; }},
      {"largest unsigned", R"({"volume":18446744073709551615})", [](Config& c) { c.volume = INT_MAX; },
       [](Config& c) { c.volume = 100; }},
      {"number too large for a double", R"({"volume":1e400})", nullptr, nullptr},
      {"fps source", R"({"fps":"source"})", [](Config& c) { c.fps = -1.0; }, [](Config& c) { c.fps = 1.0; }},
      {"fps other text keeps the rest", R"({"fps":"Source","volume":50})", [](Config& c) { c.volume = 50; }, nullptr},
      {"fps null", R"({"fps":null})", nullptr, nullptr},
      {"fps number", R"({"fps":29.97})", [](Config& c) { c.fps = 29.97; }, nullptr},
      {"encoder x264", R"({"videoEncoder":"x264"})", nullptr, nullptr},
      {"mode in capitals", R"({"streamingMode":"GUI"})", nullptr, nullptr},
      {"mode gui", R"({"streamingMode":"gui"})", [](Config& c) { c.streamingMode = UserStreamingMode::Gui; }, nullptr},
      {"non-ASCII text",
       "{\"streamKey\":\"schl\xc3\xbcssel \xe2\x9c\x93\",\"videoMonitorDisplayUid\":\"\\u00e9cran\"}",
       [](Config& c) {
         c.streamKey = "schl\xc3\xbcssel \xe2\x9c\x93";
         c.videoMonitorDisplayUid = "\xc3\xa9" "cran";
       },
       [](Config& c) { c.streamKey = "schl\xc3\xbcssel\xe2\x9c\x93"; }},
      {"invalid UTF-8", "{\"streamKey\":\"\xff\"}", nullptr, nullptr},
      {"array", R"([{"volume":50}])", nullptr, nullptr},
      {"number", "50", nullptr, nullptr},
      {"empty file", "", nullptr, nullptr},
      {"truncated", R"({"volume":50,"streamKey":"ab)", nullptr, nullptr},
      {"trailing text", R"({"volume":50} x)", nullptr, nullptr},
      {"trailing white space", "{\"volume\":50}\n\t ", [](Config& c) { c.volume = 50; }, nullptr},
      {"comment", R"(/* saved */ {"volume":50})", nullptr, nullptr},
  };
  fs::create_directories(_folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(_file, c.text);
    Config config = ReadConfigFrom(_file);
    Config expected = Defaults(c.read);
    EXPECT_EQ(config, expected);
    EXPECT_DOUBLE_EQ(config.fps, expected.fps);

    // The repair works on the record just read, and `repaired` is applied on top of the expected
    // reading. The audio bitrate read as INT_MIN, for example, ends at 160.
    bool changed = FixConfig(&config);
    EXPECT_EQ(changed, c.repaired != nullptr);
    if (c.repaired) c.repaired(expected);
    EXPECT_EQ(config, expected);
  }
}

TEST_F(ConfigFileTest, MissingFileReadsAsDefaults) {
  EXPECT_FALSE(DoesConfigFileExistAt(_file));
  EXPECT_EQ(ReadConfigFrom(_file), MakeDefaultConfig());
  // Something exists at the path but cannot be read as a file: the existence check says yes and
  // the reading still gives the defaults.
  fs::create_directories(_file);  // a folder where the file belongs
  EXPECT_TRUE(DoesConfigFileExistAt(_file));
  EXPECT_EQ(ReadConfigFrom(_file), MakeDefaultConfig());
}

TEST_F(ConfigFileTest, WriteCreatesPrivateFoldersAndFileAndReadsBack) {
  // Under this common mask, folders and files created with ordinary modes would end up as 0755 and
  // 0644. The 0700 and 0600 expected below therefore have to come from the writing code. The mask
  // belongs to the whole process and is put back after the write.
  mode_t previousMask = ::umask(022);
  Config config = Defaults([](Config& c) {
    c.streamKey = "secret-key-\xc3\xbc";
    c.whipSimulcast = true;
    c.fps = 59.94;
    c.videoBitrate = 6000;
    c.audioMonitorDeviceUid = Get_Config_AudioMonitorDeviceUid_Default();
    c.videoMonitorDisplayUid = Get_Config_VideoMonitorDisplayUid_Window();
    c.volume = 42;
    c.streamingMode = UserStreamingMode::Sendro;
    c.streamingModeSwitchDelayMs = 0;
    c.videoMonitorWindowFrameQe = "{{10,20},{640,360}}";
  });
  // Three levels are missing, `_folder` among them; the outermost and the innermost are checked
  // for their mode.
  fs::path nested = _folder / "a" / "b";
  WriteConfigTo(config, nested / "Config.json");
  ::umask(previousMask);

  EXPECT_EQ(ModeOf(_folder), 0700u);
  EXPECT_EQ(ModeOf(nested), 0700u);
  EXPECT_EQ(ModeOf(nested / "Config.json"), 0600u);
  std::string text = ReadFile(nested / "Config.json");
  EXPECT_NE(text.find("\"streamKey\":\"secret-key-\xc3\xbc\""), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(ReadConfigFrom(nested / "Config.json"), config);
  EXPECT_EQ(ReadConfigFrom(nested / "Config.json").streamingMode, UserStreamingMode::Sendro);
}

TEST_F(ConfigFileTest, RewriteReplacesTheFileAndLeavesNoTemporaryFile) {
  WriteConfigTo(Defaults([](Config& c) { c.volume = 1; }), _file);
  WriteConfigTo(MakeDefaultConfig(), _file);
  EXPECT_EQ(ReadFile(_file), kDefaultFileText);
  // The file stands alone in the folder, so the temporary file that the text went through is gone.
  EXPECT_EQ(FolderEntries(), std::vector<fs::path>{"Config.json"});

  // What a read repaired is what the next write holds.
  WriteFile(_file, R"({"fps":"source","videoEncoder":"x264"})");
  // The unknown encoder text costs just that key: had the whole record fallen back to the
  // defaults, `fps` would be written as 25.0. Instead "source" is read as -1, repaired to 1 and
  // written as 1.0.
  Config config = ReadConfigFrom(_file);
  FixConfig(&config);
  WriteConfigTo(config, _file);
  nlohmann::json written = nlohmann::json::parse(ReadFile(_file));
  EXPECT_EQ(written["fps"].dump(), "1.0");
  EXPECT_EQ(written["videoEncoder"], "apple_vt_h264_hw");
}

// The new text is on disk before it replaces the old one, and the replacement is on disk before
// the write returns: a power cut leaves the old file or the new one, never an empty one.
TEST_F(ConfigFileTest, WriteSyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
  WriteConfigTo(MakeDefaultConfig(), _file);
  // The recorded fsync paths come from /proc with symbolic links resolved, so the expected folder
  // has to be resolved as well. That needs an existing folder, which the write above made. The
  // rename's target is compared as it was passed in.
  const fs::path folder = fs::canonical(_folder);
  // Created after the first write, so the list holds the calls of the second one, which replaces
  // an existing file.
  FileSyncRecorder recorder;
  WriteConfigTo(Defaults([](Config& c) { c.volume = 5; }), _file);
  EXPECT_THAT(recorder.Events(),
              ElementsAre(MatchesRegex("fsync " + folder.string() + "/Config\\.json\\.tmp-.{6}"),
                          "rename " + _file.string(), "fsync " + folder.string()));
  EXPECT_EQ(ReadConfigFrom(_file).volume, 5);
}

// A write that was cut short by a crash leaves its temporary file; the next write removes it and
// nothing else.
TEST_F(ConfigFileTest, WriteRemovesTheTemporaryFileOfAnInterruptedWrite) {
  WriteConfigTo(MakeDefaultConfig(), _file);
  WriteFile(_folder / "Config.json.tmp-a1B2c3", R"({"volume":)");
  // Names close to the pattern but outside it: no ".tmp-" part, nine characters after it instead
  // of six, and the temporary file of another settings file.
  for (const char* kept : {"Config.json.backup", "Config.json.tmp-notes.txt", "Other.json.tmp-a1B2c3"}) {
    WriteFile(_folder / kept, "kept");
  }
  WriteConfigTo(Defaults([](Config& c) { c.volume = 9; }), _file);
  std::vector<fs::path> entries = FolderEntries();
  // The folder is listed in no particular order, while the expectation below is ordered.
  std::sort(entries.begin(), entries.end());
  EXPECT_THAT(entries, ElementsAre("Config.json", "Config.json.backup", "Config.json.tmp-notes.txt",
                                   "Other.json.tmp-a1B2c3"));
  EXPECT_EQ(ReadConfigFrom(_file).volume, 9);
}

TEST_F(ConfigFileTest, SourceFpsIsWrittenAsItsText) {
  // No repair takes place on this way: the -1 is written as text and read back as -1. FixConfig
  // would have turned it into 1.
  WriteConfigTo(Defaults([](Config& c) { c.fps = -1.0; }), _file);
  EXPECT_NE(ReadFile(_file).find(R"("fps":"source")"), std::string::npos);
  EXPECT_DOUBLE_EQ(ReadConfigFrom(_file).fps, -1.0);
}

TEST_F(ConfigFileTest, InvalidUtf8IsReplacedNotThrownOn) {
  // The byte 0xFF occurs nowhere in valid UTF-8. The literal is split so that "cd", which are hex
  // digits too, does not run into the escape.
  Config config = Defaults([](Config& c) { c.streamKey = "ab\xff" "cd"; });
  EXPECT_NO_THROW(WriteConfigTo(config, _file));
  Config read = ReadConfigFrom(_file);
  EXPECT_EQ(read.streamKey, "ab\xef\xbf\xbd" "cd");  // U+FFFD
}

TEST_F(ConfigFileTest, UncreatableFolderWritesNothingAndDoesNotThrow) {
  // A plain file stands where a folder would be needed. Creating the path then fails for root as
  // well, so the test does not depend on who runs it.
  WriteFile(_root / "plain-file", "x");
  fs::path below = _root / "plain-file" / "data" / "Config.json";
  EXPECT_NO_THROW(WriteConfigTo(MakeDefaultConfig(), below));
  EXPECT_EQ(ReadFile(_root / "plain-file"), "x");
}

// A write that fails halfway (here: a file-size limit, which holds for root too) keeps the previous
// file whole and leaves no partial file behind.
TEST_F(ConfigFileTest, FailedWriteKeepsTheOldFileIntact) {
  Config old = Defaults([](Config& c) { c.streamKey = "old-key"; c.volume = 7; });
  WriteConfigTo(old, _file);
  std::string oldText = ReadFile(_file);

  struct rlimit previousLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
  // Going past the limit sends SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write call fails with an error instead, and that is the path under test.
  auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit smallLimit = previousLimit;
  // 100 bytes is less than the record's text, so part of it can be written before the failure.
  // Only the soft limit is lowered, which lets the process raise it again afterwards.
  smallLimit.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &smallLimit), 0);
  EXPECT_NO_THROW(WriteConfigTo(Defaults([](Config& c) { c.streamKey = "new-key"; }), _file));
  ::setrlimit(RLIMIT_FSIZE, &previousLimit);
  ::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(ReadFile(_file), oldText);
  EXPECT_EQ(ReadConfigFrom(_file), old);
  // The temporary file with the partial text has been removed.
  EXPECT_EQ(FolderEntries(), std::vector<fs::path>{"Config.json"});
}

TEST_F(ConfigFileTest, UnwritableFolderKeepsTheOldFileIntact) {
  ExpectAsAnOrdinaryUser([&] {
    WriteConfigTo(MakeDefaultConfig(), _file);
    // Without write permission on the folder no entry can be created or renamed in it, although
    // the file itself stays writable. Root would pass over this, hence the child process. TearDown
    // gives the permission back.
    fs::permissions(_folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_NO_THROW(WriteConfigTo(Defaults([](Config& c) { c.volume = 3; }), _file));
    EXPECT_EQ(ReadFile(_file), kDefaultFileText);
    EXPECT_EQ(FolderEntries(), std::vector<fs::path>{"Config.json"});
  });
}

// A settings file that the plug-in cannot use reads as the defaults, and the first write keeps its
// bytes beside it before it replaces it: the user's stream key is never lost. The log says which
// file was kept and why, and never shows the key.
TEST_F(ConfigFileTest, AnUnusableFileIsKeptBesideItBeforeItIsReplaced) {
  constexpr std::string_view kUserKey = "srt://localhost:9000?streamid=user-secret-key";
  struct Case {
    const char* name;
    std::string text;
    std::string reason;  // in the log
  };
  const std::string key(kUserKey);
  // Built by length, as a text made from a plain literal would end at the NUL.
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"a key of the wrong type", R"({"streamKey":")" + key + R"(","videoBitrate":"high"})",
       R"(its key "videoBitrate" holds a value of the wrong type)"},
      {"not JSON", R"({"streamKey":")" + key + R"(",})", "it is not strict JSON"},
      {"no object", R"([{"streamKey":")" + key + R"("}])", "it holds no JSON object"},
      {"cut short", R"({"streamKey":")" + key, "it is not strict JSON"},
      // JSON has no NUL byte outside escapes: a file with one was damaged or is no settings file.
      {"a NUL byte before the object", nul + R"({"streamKey":")" + key + R"("})", "it is not strict JSON"},
      {"a NUL byte inside the object", R"({"streamKey":")" + key + R"(",)" + nul + R"("volume":50})",
       "it is not strict JSON"},
      {"a NUL byte after the object", R"({"streamKey":")" + key + R"(","volume":50})" + nul + "older",
       "it is not strict JSON"},
  };
  const fs::path kept = _folder / "Config.json.unusable";
  EXPECT_EQ(MakeUnusableConfigFilePath(_file), kept);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty folder, so the kept file found below comes from this case and
    // not from the one before.
    fs::remove_all(_folder);
    fs::create_directories(_folder);
    WriteFile(_file, c.text);
    ::chmod(_file.c_str(), 0644);
    Testing::LogCapture log;

    // This reading gives the reason without logging it; ReadConfigFrom below gives the same
    // defaults for the same file.
    ConfigFileReading reading = ReadConfigFileFrom(_file);
    EXPECT_EQ(reading.config, MakeDefaultConfig());
    EXPECT_EQ(reading.unusableReasonQ, c.reason);
    EXPECT_EQ(ReadConfigFrom(_file), MakeDefaultConfig());

    Config saved = Defaults([](Config& config) { config.volume = 30; });
    WriteConfigTo(saved, _file);
    // The kept file has the user's exact bytes, damage included. Its mode is 0600 although the
    // original was given 0644 above, since it may hold the stream key.
    EXPECT_EQ(ReadFile(kept), c.text);
    EXPECT_EQ(ModeOf(kept), 0600u);
    EXPECT_EQ(ReadConfigFrom(_file), saved);
    EXPECT_FALSE(ReadConfigFileFrom(_file).unusableReasonQ.has_value());
    EXPECT_TRUE(log.Contains(fmt::format(R"("{}" cannot be used ({}): it is kept as "{}")", _file.string(), c.reason,
                                         kept.string())))
        << testing::PrintToString(log.Messages());
    // The reason names the key that is wrong, never its value. This goes through each captured
    // message, not just the one about the kept file.
    for (const std::string& message : log.Messages()) EXPECT_EQ(message.find(kUserKey), std::string::npos) << message;

    // Later writes replace the usable file as always, and leave the kept one alone.
    WriteConfigTo(Defaults([](Config& config) { config.volume = 31; }), _file);
    EXPECT_EQ(ReadConfigFrom(_file).volume, 31);
    // The file replaced by this write was usable, so the earlier copy is neither overwritten nor
    // removed.
    EXPECT_EQ(ReadFile(kept), c.text);
  }
}

// A file too large to be a settings file is not read at all (one of 300 MB held the editor's start
// for 20 s): it counts as unusable by its size alone, and is kept as it stands.
TEST_F(ConfigFileTest, AFileAboveTheSizeLimitIsUnusableWithoutBeingRead) {
  fs::create_directories(_folder);
  std::string atTheLimit = R"({"volume":50})";
  // Blanks after the object are valid JSON, so the text can be filled up to exactly the limit. A
  // file of that size is still read; one has to be larger to be refused.
  atTheLimit.resize(kMaxConfigFileSize, ' ');
  WriteFile(_file, atTheLimit);
  EXPECT_EQ(ReadConfigFrom(_file).volume, 50);  // read whole

  // 300 · 2^20 = 314572800 bytes, the number that the reason gives next to the limit of 2^20 =
  // 1048576.
  constexpr std::uintmax_t kHuge = 300ull << 20;
  fs::resize_file(_file, kHuge);  // sparse: nothing is written
  ConfigFileReading reading = ReadConfigFileFrom(_file);
  EXPECT_EQ(reading.config, MakeDefaultConfig());
  EXPECT_EQ(reading.unusableReasonQ, "it holds 314572800 bytes, more than the 1048576 a settings file may have");

  WriteConfigTo(Defaults([](Config& config) { config.volume = 30; }), _file);
  const fs::path kept = MakeUnusableConfigFilePath(_file);
  // The full size is still there under the new name: the file is kept whole even though its
  // content was never looked at.
  EXPECT_EQ(fs::file_size(kept), kHuge);
  EXPECT_EQ(ReadConfigFrom(_file).volume, 30);
}

// What needs no keeping is replaced as before: a usable file, an empty one, none at all.
TEST_F(ConfigFileTest, OnlyAnUnusableFileIsKept) {
  // The empty text reads as the defaults but holds nothing of the user's that could be lost. "{}"
  // is a usable object in which each key is missing.
  for (const char* text : {R"({"volume":50})", "", "{}"}) {
    SCOPED_TRACE(text);
    fs::remove_all(_folder);
    fs::create_directories(_folder);
    WriteFile(_file, text);
    WriteConfigTo(MakeDefaultConfig(), _file);
    EXPECT_EQ(FolderEntries(), std::vector<fs::path>{"Config.json"});
  }
  fs::remove_all(_folder);
  WriteConfigTo(MakeDefaultConfig(), _file);
  EXPECT_EQ(FolderEntries(), std::vector<fs::path>{"Config.json"});
}

// One copy is kept, the newest. A later unusable file started from what the plug-in wrote after the
// earlier copy was kept (and logged), so it takes that copy's place, and the settings are saved:
// a save is never refused, whatever was kept before. A file that is kept already (a write was cut
// short after keeping it) is simply replaced.
TEST_F(ConfigFileTest, ALaterUnusableFileReplacesTheKeptCopyAndTheSettingsAreStillSaved) {
  const std::string first = R"({"streamKey":"first-user-key","volume":"loud"})";
  const std::string second = R"({"streamKey":"second-user-key","volume":"quiet"})";
  const fs::path kept = MakeUnusableConfigFilePath(_file);
  fs::create_directories(_folder);
  WriteFile(_file, first);
  WriteConfigTo(Defaults([](Config& config) { config.volume = 30; }), _file);
  ASSERT_EQ(ReadFile(kept), first);

  WriteFile(_file, second);
  ::chmod(_file.c_str(), 0644);
  // Capturing starts after the first replacement, so the message checked below belongs to the
  // second one.
  Testing::LogCapture log;
  WriteConfigTo(Defaults([](Config& config) { config.volume = 40; }), _file);
  EXPECT_EQ(ReadConfigFrom(_file).volume, 40);
  // The newer bytes have taken the place of the first copy, and the folder holds no third file.
  EXPECT_EQ(ReadFile(kept), second);
  EXPECT_EQ(ModeOf(kept), 0600u);
  EXPECT_THAT(FolderEntries(), ::testing::UnorderedElementsAre(fs::path("Config.json"), fs::path("Config.json.unusable")));
  EXPECT_TRUE(log.Contains(fmt::format(R"("{}" cannot be used (its key "volume" holds a value of the wrong type): )"
                                       R"(it is kept as "{}" in place of the earlier kept copy)",
                                       _file.string(), kept.string())))
      << testing::PrintToString(log.Messages());
  for (const std::string& message : log.Messages()) {
    EXPECT_EQ(message.find("user-key"), std::string::npos) << message;
  }

  // Kept already (the same file, or the same bytes): replaced, the kept copy as it was.
  WriteFile(_file, second);
  // The file has the same bytes as the kept copy, so nothing is lost by replacing it.
  WriteConfigTo(Defaults([](Config& config) { config.volume = 60; }), _file);
  EXPECT_EQ(ReadConfigFrom(_file).volume, 60);
  fs::remove(_file);
  // A hard link makes both names one and the same file, as after a write cut short between keeping
  // and replacing. Writing into it would change the kept copy too; the last check shows that the
  // settings got a new file instead.
  ASSERT_EQ(::link(kept.c_str(), _file.c_str()), 0);
  WriteConfigTo(Defaults([](Config& config) { config.volume = 70; }), _file);
  EXPECT_EQ(ReadConfigFrom(_file).volume, 70);
  EXPECT_EQ(ReadFile(kept), second);
}

// An unreadable file (mode 000) is kept too, without being read, and becomes readable by its owner.
TEST_F(ConfigFileTest, AnUnreadableFileIsKept) {
  ExpectAsAnOrdinaryUser([&] {
    fs::create_directories(_folder);
    WriteFile(_file, R"({"streamKey":"user-key"})");
    // Mode 0 shuts out the owner as well, but not root, so this needs the child process. Renaming
    // or linking depends on the folder's permissions, so the file can still be kept.
    ASSERT_EQ(::chmod(_file.c_str(), 0), 0);
    EXPECT_EQ(ReadConfigFileFrom(_file).unusableReasonQ, "it cannot be opened: Permission denied");
    WriteConfigTo(MakeDefaultConfig(), _file);
    const fs::path kept = MakeUnusableConfigFilePath(_file);
    EXPECT_EQ(ModeOf(kept), 0600u);
    EXPECT_EQ(ReadFile(kept), R"({"streamKey":"user-key"})");
    EXPECT_EQ(ReadFile(_file), kDefaultFileText);
  });
}

TEST(ConfigPathTest, DataFolderNeedsAnAbsoluteHome) {
  EXPECT_EQ(MakeConfigFileParentPathQ("/home/editor"),
            fs::path("/home/editor/.config/Tamsel/Plugins/Avid Media Composer"));
  EXPECT_EQ(MakeConfigFilePathQ("/home/editor"),
            fs::path("/home/editor/.config/Tamsel/Plugins/Avid Media Composer/Config.json"));
  // "~" is not expanded; it is a relative path like any other. The cast gives the list one element
  // type, which could not be deduced from a bare `nullptr` next to string literals.
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home", "~"}) {
    EXPECT_FALSE(MakeConfigFileParentPathQ(home).has_value()) << (home ? home : "(unset)");
    EXPECT_FALSE(MakeConfigFilePathQ(home).has_value()) << (home ? home : "(unset)");
  }
}

// The process-wide paths read HOME once, so each case runs in a child process of its own.
TEST(ConfigPathTest, ProcessPathsFollowHome) {
  std::string pattern = (fs::temp_directory_path() / "tamsel-home-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path home = pattern;
  // The steps run in a forked child, where HOME has to be set before the first call that works out
  // a path. The result is gathered in `ok` and leaves as the exit status. The existence check
  // comes first, as the write that follows creates the file.
  EXPECT_EXIT(
      {
        ::setenv("HOME", home.c_str(), 1);
        bool ok = !DoesConfigFileExist() && ReadConfig() == MakeDefaultConfig();
        WriteConfig(Defaults([](Config& c) { c.volume = 64; }));
        ok = ok && DoesConfigFileExist() && ReadConfig().volume == 64 &&
             GetConfigFilePathQ() == home / ".config/Tamsel/Plugins/Avid Media Composer/Config.json" &&
             GetConfigFileParentPathQ() == GetConfigFilePathQ()->parent_path();
        ::_exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // The child's files outlast it, so the parent can check them: ".config" was missing and was
  // created private too.
  EXPECT_EQ(ModeOf(home / ".config"), 0700u);
  fs::remove_all(home);
}

TEST(ConfigPathTest, WithoutHomeNothingIsWritten) {
  // With HOME unset there is no path, so the write does nothing and the reading gives the
  // defaults. The last check looks for a folder under "/", where an empty HOME put before the path
  // would have led.
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        WriteConfig(MakeDefaultConfig());
        bool ok = !GetConfigFilePathQ().has_value() && !GetConfigFileParentPathQ().has_value() &&
                  !DoesConfigFileExist() && ReadConfig() == MakeDefaultConfig() &&
                  !fs::exists("/.config/Tamsel");
        ::_exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Tamsel
