// How an operation the editor calls meets failure: whatever escapes its body becomes its result,
// and the log line says what it was.
#include "08-HostHandler-Avid/HostCall-Avid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "01-Base1/Check.h"
#include "Support/LogCapture.h"

namespace Tamsel::Avid {
namespace {

using ::testing::ElementsAre;

// Runs bodies that return or throw through the guard and compares both the result and the log
// line. A catch clause matches by type without numeric conversion, so a thrown ACFRESULT keeps its
// value, while the double 4.2 lands in the catch-all and becomes ACF_E_UNEXPECTED.
TEST(GuardHostCallTest, WhatEscapesBecomesTheResultAndItsOwnTextGoesToTheLog) {
  const std::filesystem::path settingsFile = "/home/editor/.config/Tamsel/Plugins/Avid Media Composer/Config.json";
  struct Case {
    const char* name;
    std::function<ACFRESULT()> body;
    ACFRESULT result;
    std::string line;
  };
  // The lambdas spell out their return type because a body that only throws would deduce void and
  // not fit the std::function.
  const Case cases[] = {
      {"a result", []() -> ACFRESULT { return ACF_E_INVALIDARG; }, ACF_E_INVALIDARG, ""},
      {"a thrown result", []() -> ACFRESULT { throw ACF_E_POINTER; }, ACF_E_POINTER,
       "Tamsel::Avid::GuardHostCall: ACFStartup: Error: ACF_E_POINTER"},
      {"a failed check", []() -> ACFRESULT { Check(false); return ACF_OK; }, ACF_E_UNEXPECTED,
       "Tamsel::Avid::GuardHostCall: ACFStartup: Error: failed check"},
      {"a settings folder that may not be searched",
       [&]() -> ACFRESULT {
         // The standard library words this exception's text, adding the error's message and the
         // path, so the expected line depends on the library in use.
         throw std::filesystem::filesystem_error("status", settingsFile,
                                                 std::make_error_code(std::errc::permission_denied));
       },
       ACF_E_UNEXPECTED,
       "Tamsel::Avid::GuardHostCall: ACFStartup: Error: filesystem error: status: Permission denied "
       "[/home/editor/.config/Tamsel/Plugins/Avid Media Composer/Config.json]"},
      {"a standard exception", []() -> ACFRESULT { throw std::runtime_error("no display"); }, ACF_E_UNEXPECTED,
       "Tamsel::Avid::GuardHostCall: ACFStartup: Error: no display"},
      {"anything else", []() -> ACFRESULT { throw 4.2; }, ACF_E_UNEXPECTED,
       "Tamsel::Avid::GuardHostCall: ACFStartup: Error: unexpected exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps earlier lines out of the comparison.
    Testing::LogCapture log;
    EXPECT_EQ(GuardHostCall("ACFStartup", c.body), c.result);
    if (c.line.empty()) {
      EXPECT_TRUE(log.Messages().empty());
    } else {
      ASSERT_FALSE(log.Messages().empty());
      // A failed check also logs a line of its own before the guard does, so only the last line is
      // compared.
      EXPECT_EQ(log.Messages().back(), c.line);
    }
  }

  // An operation that answers something other than a result code answers its failure value.
  Testing::LogCapture log;
  // std::length_error is no ACFRESULT, so the catch-all answers the given -1.
  EXPECT_EQ(GuardHostCallOr<int32_t>("GetFrameCount", -1, []() -> int32_t { throw std::length_error("too many"); }),
            -1);
  EXPECT_THAT(log.Messages(), ElementsAre("Tamsel::Avid::GuardHostCall: GetFrameCount: Error: too many"));
}

}  // namespace
}  // namespace Tamsel::Avid
