#include "01-Base1/DebugLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

std::string ThreadPrefix() {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "[0x%llx] ", static_cast<unsigned long long>(::gettid()));
  return prefix;
}

TEST(DebugLogTest, WritesOneLineWithTheKernelThreadIdInLowercaseHex) {
  Testing::LogCapture capture;
  DebugLog("Tamsel::Example: {} and {}", "text", 42);
  EXPECT_THAT(capture.Lines(), ElementsAre(ThreadPrefix() + "Tamsel::Example: text and 42"));
  EXPECT_THAT(capture.Lines()[0], MatchesRegex(R"(\[0x[0-9a-f]+\] .*)"));
}

TEST(DebugLogTest, PassesPercentSignsAndPlainFormatsThroughUnchanged) {
  Testing::LogCapture capture;
  DebugLog("100% of %s and %d stay as written");
  DebugLog("value {}", "50%");
  EXPECT_THAT(capture.Messages(), ElementsAre("100% of %s and %d stay as written", "value 50%"));
}

TEST(DebugLogTest, CutsMessagesAt4096Characters) {
  struct Case {
    std::size_t length;
    std::size_t logged;
  };
  for (Case c : {Case{4095, 4095}, Case{4096, 4096}, Case{4097, 4096}, Case{10000, 4096}}) {
    Testing::LogCapture capture;
    std::string message(c.length, 'x');
    message[0] = '%';
    DebugLog("{}", message);
    ASSERT_EQ(capture.Messages().size(), 1u);
    EXPECT_EQ(capture.Messages()[0], message.substr(0, c.logged)) << "length " << c.length;
  }
}

}  // namespace
}  // namespace Tamsel
