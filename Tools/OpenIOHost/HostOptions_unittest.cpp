/*
 * Text goes in and parsed values or an error message come out, so these tests need no device,
 * bundle or display. Command lines that must be accepted go through one helper, which reports the
 * parser's own message if it refuses, and the tests then compare the resulting fields. Command
 * lines that must be refused go to the parser directly and are matched on a fragment of the
 * message. Format names and frame durations are also checked on their own, since the shortest
 * allowed pause depends on them.
 */
#include "HostOptions.h"

#include <gtest/gtest.h>

namespace Tamsel::OpenIOHost {
namespace {

constexpr const char* kDefaultBundle = "/build/OpenIO_Tamsel.acf";

// A refusal is a non-fatal failure, because gtest's ASSERT macros cannot be used in a function
// that returns a value. The caller then goes on with default options, so field mismatches after a
// reported refusal are only its consequence.
HostOptions Parse(const std::vector<std::string>& arguments) {
  auto parsed = ParseHostOptions(arguments, kDefaultBundle);
  const auto* error = std::get_if<OptionsError>(&parsed);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  return error ? HostOptions{} : std::get<HostOptions>(parsed);
}

TEST(HostOptionsTest, DefaultsPlayTheBuildTreesBundleAt1080p2997InUyvy709UntilInterrupted) {
  HostOptions options = Parse({});
  EXPECT_EQ(options.bundlePath, kDefaultBundle);
  EXPECT_FALSE(options.homeQ);
  EXPECT_EQ(options.seconds, 0);
  EXPECT_EQ(options.format.height, 1080);
  EXPECT_FALSE(options.format.widthQ);
  EXPECT_EQ(options.format.rateCode, 29);
  EXPECT_EQ(options.pixelFormat, FakeHost::FakePixelFormat::Uyvy709);
  EXPECT_EQ(options.pauseEverySeconds, 0);
  EXPECT_FALSE(options.editorVersionQ);
  EXPECT_TRUE(options.opensWindow);
  EXPECT_FALSE(options.showsHelp);
}

TEST(HostOptionsTest, TimesUpToTheLongestTheClockHoldsAreTaken) {
  // 1e9 seconds are 1e18 nanoseconds, which a signed 64-bit count holds (up to about 9.22e18); ten
  // times as much would not fit.
  HostOptions options = Parse({"--seconds", "1e9", "--pause-every", "1000000000"});
  EXPECT_EQ(options.seconds, 1e9);
  EXPECT_EQ(options.pauseEverySeconds, 1e9);
  // The shortest pause is one frame of the chosen rate, whichever option comes first.
  EXPECT_EQ(Parse({"--pause-every", "0.04", "--format", "1080p25"}).pauseEverySeconds, 0.04);
  // No format is given, so the default 29.97 applies: one frame is 1001/30000 = 0.0333666…
  // seconds, and the value rounded up to six places just passes.
  EXPECT_EQ(Parse({"--pause-every", "0.033367"}).pauseEverySeconds, 0.033367);  // as the refusal names it
  EXPECT_EQ(Parse({"--format", "1080p59.94", "--pause-every", "0.0167"}).pauseEverySeconds, 0.0167);
}

TEST(HostOptionsTest, TakesEveryOptionWithItsValueSeparateOrAfterAnEqualsSign) {
  HostOptions options = Parse({"--bundle", "/b", "--home=/h", "--seconds", "4.5", "--format=2048x1080p23.976",
                               "--pixel", "bgra", "--pause-every=2", "--editor-version", "22.12", "--no-window",
                               "--help"});
  EXPECT_EQ(options.bundlePath, "/b");
  EXPECT_EQ(options.homeQ, "/h");
  EXPECT_EQ(options.seconds, 4.5);
  EXPECT_EQ(options.format.widthQ, 2048);
  EXPECT_EQ(options.format.height, 1080);
  EXPECT_EQ(options.format.rateCode, 23);
  EXPECT_EQ(options.pixelFormat, FakeHost::FakePixelFormat::Bgra);
  EXPECT_EQ(options.pauseEverySeconds, 2);
  EXPECT_EQ(options.editorVersionQ, "22.12");
  EXPECT_FALSE(options.opensWindow);
  EXPECT_TRUE(options.showsHelp);
}

TEST(HostOptionsTest, FormatsNameEveryRateTheDeviceOffers) {
  struct Case {
    const char* text;
    HWSDK::RateCode rateCode;
  };
  // Fractional rates go by their whole part, so 29.97 gives 29 while 30 stays 30. Both spellings
  // of 23.976 must give the same code.
  for (const Case& c : {Case{"720p23.976", 23}, Case{"720p23.98", 23}, Case{"720p24", 24}, Case{"720p25", 25},
                        Case{"720p29.97", 29}, Case{"720p30", 30}, Case{"720p50", 50}, Case{"720p59.94", 59},
                        Case{"720p60", 60}}) {
    SCOPED_TRACE(c.text);
    std::optional<FormatRequest> request = ParseFormatRequest(c.text);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->height, 720);
    EXPECT_EQ(request->rateCode, c.rateCode);
  }
  // The pairs are compared member by member, so an equal but unreduced fraction such as 2/100 for
  // 50 would fail.
  EXPECT_EQ(FrameDurationOf(23), (std::pair<int64_t, int64_t>{1001, 24000}));
  EXPECT_EQ(FrameDurationOf(59), (std::pair<int64_t, int64_t>{1001, 60000}));
  EXPECT_EQ(FrameDurationOf(50), (std::pair<int64_t, int64_t>{1, 50}));
}

TEST(HostOptionsTest, RefusesWhatItCannotPlayWithAMessageNamingTheOption) {
  struct Case {
    std::vector<std::string> arguments;
    const char* expectedInMessage;
  };
  // The last column is a fragment, so the rest of a message may be reworded. "nan" needs its own
  // case because every ordered comparison with it is false, which lets it slip past a plain "less
  // than zero" test.
  const Case cases[] = {
      {{"--format", "1080p29"}, "--format"},
      {{"--format", "1080i50"}, "--format"},
      {{"--format", "x1080p25"}, "--format"},
      {{"--format", "1080p"}, "--format"},
      {{"--pixel", "yuv420"}, "--pixel"},
      {{"--seconds", "-1"}, "--seconds"},
      {{"--seconds", "ten"}, "--seconds"},
      {{"--seconds", "nan"}, "--seconds"},
      {{"--seconds", "inf"}, "--seconds"},
      // Beyond what the player's nanoseconds hold: the run would end at once, or pause at a wrapped time.
      {{"--seconds", "1e10"}, "--seconds"},
      {{"--pause-every", "1e30"}, "--pause-every"},
      {{"--pause-every", "0"}, "--pause-every"},
      // Shorter than a frame: the clock would stop and start again at every picture.
      {{"--pause-every", "1e-9"}, "--pause-every"},
      {{"--pause-every", "0.0333", "--format", "1080p29.97"}, "one frame at 1080p29.97 (0.033367 seconds)"},
      {{"--format=720p60", "--pause-every=0.0166"}, "one frame at 720p60"},
      {{"--seconds"}, "--seconds needs a value"},
      {{"--home="}, "--home"},
      {{"--editor-version", ""}, "--editor-version"},
      {{"--no-window=yes"}, "--no-window"},
      {{"--speed", "2"}, "unknown option"},
      {{"extra"}, "unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    auto parsed = ParseHostOptions(c.arguments, kDefaultBundle);
    const auto* error = std::get_if<OptionsError>(&parsed);
    // Fatal, since the next line dereferences the pointer; the cases after a wrongly accepted one
    // are not run.
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->message.find(c.expectedInMessage), std::string::npos) << error->message;
  }
}

}  // namespace
}  // namespace Tamsel::OpenIOHost
