// The control API's documents as text, and the alert queue that feeds them.
#include "06-Common/WebServerDocuments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "06-Common/WebServerTestSupport.h"

namespace Tamsel {
namespace {

using ::testing::ElementsAre;

// Lists the keys in the object's own iteration order. For a parsed document that is the sorted
// order of the map, whatever order the text had, so this checks which keys exist; the order in the
// text needs a comparison of the text itself.
std::vector<std::string> KeysOf(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The two plug-in flags differ, so that swapping them would show, and the alerts stay empty for
// the tests to fill in.
CombinedValues MakeValues() {
  CombinedValues values;
  values.config = MakeDefaultConfig();
  values.pluginStatus = {true, false};
  values.streamingStatus = StreamingStatus::Streaming;
  values.audioOutputDevices = {{"Built-in \xE2\x99\xAA", "sink-1", 1, 0}, {"USB", "sink-2", 2, 0}};
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // "c" of "cran" would become part of \x89.
  values.displays = {Testing::MakeTestDisplay("\xC3\x89" "cran 2", 2)};
  values.versionString = "1.1.9";
  values.osVersionString = "6.1.0";
  values.hostVersionString = "24.2";
  return values;
}

TEST(WebServerDocumentsTest, CombinedDocumentIsCompactSortedUtf8WithEveryKey) {
  CombinedValues values = MakeValues();
  // Each alert is written title first, then message.
  values.alerts = {{"Streaming Error", "first"}, {"Streaming Stopped", "second"}};
  std::string text = MakeCombinedDocumentText(values, false);

  nlohmann::json document = nlohmann::json::parse(text);
  EXPECT_THAT(KeysOf(document),
              ElementsAre("alerts", "audioBitrate", "audioMonitorDeviceUid", "audioOutputDevices", "displays",
                          "fps", "hostVersionString", "osVersionString", "pluginAudioEnabled",
                          "pluginVideoEnabled", "streamKey", "streamingMode", "streamingModeSwitchDelayMs",
                          "streamingStatusInt", "versionString", "videoBitrate", "videoEncoder",
                          "videoMonitorDisplayUid", "videoMonitorWindowFrameQe", "volume", "whipSimulcast"));
  // Compact and in byte order: the text is exactly what a compact dump of its own value gives.
  EXPECT_EQ(text, document.dump());
  // A line break inside a value would be written as an escape, so a raw one could only come from
  // indented output.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Non-ASCII text goes out as UTF-8, not as escapes.
  EXPECT_NE(text.find("\"name\":\"Built-in \xE2\x99\xAA\""), std::string::npos);
  EXPECT_NE(text.find("\"name\":\"\xC3\x89" "cran 2\""), std::string::npos);

  // The literal 2 pins the number sent for StreamingStatus::Streaming, so renumbering the enum
  // fails here.
  EXPECT_EQ(document["streamingStatusInt"], 2);
  EXPECT_EQ(document["pluginVideoEnabled"], true);
  EXPECT_EQ(document["pluginAudioEnabled"], false);
  EXPECT_EQ(document["audioOutputDevices"].dump(),
            R"([{"name":"Built-in ♪","uid":"sink-1"},{"name":"USB","uid":"sink-2"}])");
  // Message comes before title, unlike in the initialisers above, because the keys are sorted. The
  // alerts themselves keep their queue order.
  EXPECT_EQ(document["alerts"].dump(),
            R"([{"message":"first","title":"Streaming Error"},{"message":"second","title":"Streaming Stopped"}])");
}

TEST(WebServerDocumentsTest, AlertsAndQuitOnlyWhenThereAreAny) {
  CombinedValues values = MakeValues();
  nlohmann::json plain = nlohmann::json::parse(MakeCombinedDocumentText(values, false));
  EXPECT_FALSE(plain.contains("alerts"));
  EXPECT_FALSE(plain.contains("quit"));
  EXPECT_EQ(plain["audioOutputDevices"].size(), 2u);

  // With both lists emptied, the last document must still carry them as [] and not leave them out
  // or send null.
  values.audioOutputDevices.clear();
  values.displays.clear();
  nlohmann::json quitting = nlohmann::json::parse(MakeCombinedDocumentText(values, true));
  EXPECT_EQ(quitting["quit"], true);
  EXPECT_EQ(quitting["audioOutputDevices"], nlohmann::json::array());
  EXPECT_EQ(quitting["displays"], nlohmann::json::array());
}

TEST(WebServerDocumentsTest, InvalidUtf8IsReplacedNotThrown) {
  CombinedValues values = MakeValues();
  // Two kinds of bad text are covered: bytes that can never occur in UTF-8 (FF and FE), and
  // sequences cut off before their last byte, as in the uid, the alert title and the stream key.
  values.audioOutputDevices = {{"Bad \xFF\xFE name", "sink-\xC3", 1, 0}};
  values.alerts = {{"T\xE2\x82", "M"}};
  values.config.streamKey = "key\xF0\x9F";
  std::string text;
  ASSERT_NO_THROW(text = MakeCombinedDocumentText(values, false));
  nlohmann::json document = nlohmann::json::parse(text);  // valid UTF-8 again
  // FF and FE are replaced one by one, so two bad bytes give two U+FFFD, each EF BF BD in UTF-8.
  EXPECT_EQ(document["audioOutputDevices"][0]["name"], "Bad \xEF\xBF\xBD\xEF\xBF\xBD name");
  // The settings document takes the same broken stream key without the combined document around
  // it.
  ASSERT_NO_THROW(MakeSettingsDocumentText(values.config));
}

TEST(WebServerDocumentsTest, SettingsDocumentHoldsTheTwelveSettingsKeys) {
  Config config = MakeDefaultConfig();
  // A stored fps of -1 is expected to go out as the string "source", not as a number.
  config.fps = -1;
  nlohmann::json document = nlohmann::json::parse(MakeSettingsDocumentText(config));
  EXPECT_THAT(KeysOf(document),
              ElementsAre("audioBitrate", "audioMonitorDeviceUid", "fps", "streamKey", "streamingMode",
                          "streamingModeSwitchDelayMs", "videoBitrate", "videoEncoder", "videoMonitorDisplayUid",
                          "videoMonitorWindowFrameQe", "volume", "whipSimulcast"));
  EXPECT_EQ(document["fps"], "source");
}

TEST(ReportableAlertQueueTest, HandsOverEverythingOnceInOrderAndDropsTheOldestBeyondItsBound) {
  ReportableAlertQueue queue;
  queue.Push({"A", "1"});
  queue.Push({"B", "2"});
  EXPECT_THAT(queue.TakeAll(), ElementsAre(ReportableAlert{"A", "1"}, ReportableAlert{"B", "2"}));
  // The first TakeAll emptied the queue, so an alert is not handed out twice.
  EXPECT_TRUE(queue.TakeAll().empty());

  // Nobody takes them while no panel is open: the queue keeps the newest.
  const std::size_t pushed = ReportableAlertQueue::kMaxCount + 10;
  // Each message is its own push index, so the messages that remain show which alerts were
  // dropped.
  for (std::size_t i = 0; i < pushed; ++i) queue.Push({"Alert", std::to_string(i)});
  std::vector<ReportableAlert> kept = queue.TakeAll();
  ASSERT_EQ(kept.size(), ReportableAlertQueue::kMaxCount);
  // Ten more than the bound were pushed, so "0" to "9" are gone and the oldest one kept is "10".
  EXPECT_EQ(kept.front().message, std::to_string(pushed - ReportableAlertQueue::kMaxCount));
  EXPECT_EQ(kept.back().message, std::to_string(pushed - 1));
}

}  // namespace
}  // namespace Tamsel
