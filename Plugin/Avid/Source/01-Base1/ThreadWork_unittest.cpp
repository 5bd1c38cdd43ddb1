/*
 * Checks what RunThreadWork does with work that ends normally and with work that throws. Each case
 * runs under a log capture, and both the returned flag and the last logged line are compared with
 * the case's expectation.
 */
#include "01-Base1/ThreadWork.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "01-Base1/Check.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

// The name becomes the suffix of the generated test's name, so it must be unique here and hold
// only characters that GoogleTest accepts.
struct EscapeCase {
  const char* name;
  std::function<void()> work;
  const char* expectedLine;  // null: the work ends normally and nothing is logged
};

class RunThreadWorkTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(RunThreadWorkTest, LogsWhatEscapesAndKeepsItOnTheThread) {
  const EscapeCase& c = GetParam();
  Testing::LogCapture log;
  const bool ranToEnd = RunThreadWork("Tamsel::Worker::Run", c.work);
  EXPECT_EQ(ranToEnd, c.expectedLine == nullptr);
  if (c.expectedLine == nullptr) {
    EXPECT_TRUE(log.Messages().empty());
  } else {
    ASSERT_FALSE(log.Messages().empty());
    // Only the last message is compared, because a failed check logs lines of its own before
    // RunThreadWork adds the closing one.
    EXPECT_EQ(log.Messages().back(), c.expectedLine);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunThreadWorkTest,
    ::testing::Values(
        EscapeCase{"Normal", [] {}, nullptr},
        EscapeCase{"FailedCheck", [] { Check(false); }, "Tamsel::Worker::Run: Error: failed check; the thread goes on"},
        EscapeCase{"StandardException", [] { throw std::runtime_error("no device"); },
                   "Tamsel::Worker::Run: Error: no device; the thread goes on"},
        EscapeCase{"AnythingElse", [] { throw 42; },
                   "Tamsel::Worker::Run: Error: unexpected exception; the thread goes on"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Tamsel
