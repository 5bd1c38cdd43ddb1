/*
 * Runs the Check macro with conditions that hold and that fail, and compares what reaches the log.
 * Each case creates its LogCapture before the check, so that no line is missed.
 */
#include "01-Base1/Check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using ::testing::ElementsAre;

TEST(CheckTest, PassingCheckWritesNothing) {
  Testing::LogCapture capture;
  int useCount = 1;
  Check(useCount > 0);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(CheckTest, FailedCheckWritesFiveLinesThenThrows) {
  Testing::LogCapture capture;
  int _useCount = 0;
  // The macro expands __LINE__ where it is used, so the check must stay exactly one line below
  // this one.
  int line = __LINE__ + 1;
  EXPECT_THROW(Check(_useCount > 0), CheckException);
  EXPECT_THAT(capture.Messages(),
              ElementsAre("Tamsel: **********************************",
                          "Tamsel: ********** Check Failed **********",
                          "Tamsel: **********************************",
                          "Tamsel: File: " + std::string(__FILE__) + ", Line: " + std::to_string(line),
                          "Tamsel: Condition: _useCount > 0"));
}

TEST(CheckTest, ConcurrentFailuresGiveOneCompleteBlockPerThread) {
  Testing::LogCapture capture;
  auto fail = [] {
    // Caught inside the thread, because an exception that leaves a thread's function ends the
    // process.
    try {
      Check(false);
    } catch (const CheckException&) {
    }
  };
  std::thread first(fail), second(fail);
  first.join();
  second.join();

  // Lines of the two blocks may interleave; grouped by thread prefix each block is whole.
  std::map<std::string, std::vector<std::string>> byThread;
  for (const std::string& line : capture.Lines()) {
    // Splits "[0x1f] Tamsel: File" into the key "[0x1f" and the message "Tamsel: File"; the 2
    // skips the bracket and the space.
    auto end = line.find("] ");
    byThread[line.substr(0, end)].push_back(line.substr(end + 2));
  }
  ASSERT_EQ(byThread.size(), 2u);
  for (const auto& [thread, messages] : byThread) {
    ASSERT_EQ(messages.size(), 5u) << thread;
    EXPECT_EQ(messages[1], "Tamsel: ********** Check Failed **********");
    EXPECT_EQ(messages[4], "Tamsel: Condition: false");
  }
}

}  // namespace
}  // namespace Tamsel
