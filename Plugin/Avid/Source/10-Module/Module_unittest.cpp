// The hub on recording fakes of every component.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "10-Module/ModuleImp.h"
#include "10-Module/ModuleTestFakes.h"

namespace Tamsel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Testing::ModuleFakes;

// The components in the order the hub makes them, and in the order it destroys them.
const std::vector<std::string> kMadeInOrder = {
    "make DisplayManager", "make HostHandler", "make GstreamerSupport", "make Streamer", "make Muxer",
};
const std::vector<std::string> kDestroyedInOrder = {
    "destroy Muxer", "destroy Streamer", "destroy GstreamerSupport", "destroy HostHandler", "destroy DisplayManager",
};

TEST(ModuleStartTest, FirstStartWritesTheDefaultsAndStreamsTheWindowWhileTheClockStands) {
  ModuleFakes fakes;
  auto module = fakes.MakeModule();
  ASSERT_TRUE(fakes.configFile.has_value());
  EXPECT_EQ(*fakes.configFile, MakeDefaultConfig());
  EXPECT_EQ(fakes.configFile->audioMonitorDeviceUid, "-");
  EXPECT_EQ(fakes.configFile->videoMonitorDisplayUid, "-");
  EXPECT_EQ(fakes.configWrites, 1);
  EXPECT_THAT(fakes.log.EventsStartingWith("Muxer.SetEffectiveStreamingMode"),
              ElementsAre("Muxer.SetEffectiveStreamingMode(gui)"));
}

TEST(ModuleStartTest, ComponentsAreMadeAndDestroyedInTheirOrder) {
  ModuleFakes fakes;
  auto module = fakes.MakeModule();
  EXPECT_THAT(fakes.log.EventsStartingWith("make "), ElementsAreArray(kMadeInOrder));
  module.reset();
  EXPECT_THAT(fakes.log.EventsStartingWith("destroy "), ElementsAreArray(kDestroyedInOrder));
}

TEST(ModuleStartTest, AFailedStartUndoesWhatWasMadeInTheShutDownOrder) {
  ModuleFakes fakes;
  fakes.failingFactory = "Muxer";
  EXPECT_THROW(fakes.MakeModule(), std::runtime_error);
  EXPECT_THAT(fakes.log.EventsStartingWith("destroy "),
              ElementsAre("destroy Streamer", "destroy GstreamerSupport", "destroy HostHandler",
                          "destroy DisplayManager"));
}

TEST(ModuleStartTest, TheStoredSettingsAreRepairedButOnlyAVanishedDisplayRewritesTheFile) {
  struct Case {
    const char* name;
    std::string storedDisplayUid;
    int storedVolume;
    bool displaysRead;
    std::string expectedDisplayUid;
    int expectedWrites;
  };
  const Case cases[] = {
      {"a listed display stays", "63", 100, true, "63", 0},
      {"a vanished display becomes off", "71", 100, true, "-", 1},
      {"a list that could not be read changes nothing", "71", 100, false, "71", 0},
      {"a record repair alone is not written", "63", 400, true, "63", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModuleFakes fakes;
    fakes.displays = {fakes.MakeDisplay("HDMI-1", 63)};
    fakes.displaysRead = c.displaysRead;
    Config stored = MakeDefaultConfig();
    stored.videoMonitorDisplayUid = c.storedDisplayUid;
    stored.volume = c.storedVolume;
    fakes.configFile = stored;
    auto module = fakes.MakeModule();
    EXPECT_EQ(fakes.configWrites, c.expectedWrites);
    EXPECT_EQ(fakes.configFile->videoMonitorDisplayUid, c.expectedDisplayUid);
    EXPECT_EQ(fakes.configFile->volume, c.storedVolume);  // the file keeps what it had
  }
}

TEST(ModuleStartTest, TheStoredStreamingModeReachesTheMuxer) {
  ModuleFakes fakes;
  Config stored = MakeDefaultConfig();
  stored.streamingMode = UserStreamingMode::Sendro;
  fakes.configFile = stored;
  auto module = fakes.MakeModule();
  EXPECT_THAT(fakes.log.EventsStartingWith("Muxer.SetEffectiveStreamingMode"),
              ElementsAre("Muxer.SetEffectiveStreamingMode(sendro)"));
}

TEST(StreamKeyValidationTest, OnlyServiceKeysAndServiceUrlsTheStreamerCanSendToPass) {
  struct Case {
    const char* key;
    StreamKeyValidation expected;
  };
  const Case cases[] = {
      {"", StreamKeyValidation::Missing},
      {" \t\r\n ", StreamKeyValidation::Missing},
      {"live_1234567890abcdef", StreamKeyValidation::Valid},
      {" live_1234 5678 ", StreamKeyValidation::Valid},  // white space removed first
      {"srt://localhost:9000", StreamKeyValidation::Valid},
      {"rtmp://localhost/live/key", StreamKeyValidation::Valid},
      {"rtmps://ingest.localhost/live/key", StreamKeyValidation::Valid},
      {"https://localhost/whip/endpoint", StreamKeyValidation::Valid},
      {"rtmp://example.com/live/key", StreamKeyValidation::UnsupportedDestination},
      {"srt://localhost.example.com:9000", StreamKeyValidation::UnsupportedDestination},
      // On the service's domain, but with a scheme no pipeline can send to.
      {"ftp://localhost/x", StreamKeyValidation::UnsupportedDestination},
      {"file://localhost/etc/passwd", StreamKeyValidation::UnsupportedDestination},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateStreamKey(c.key), c.expected) << '"' << c.key << '"';
  }
}

}  // namespace
}  // namespace Tamsel
