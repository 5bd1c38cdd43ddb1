/*
 * Tests both error logs, with a fake in place of the editor's log that records what reaches it and
 * answers a result the test can set. LogError and LogError_vaList are driven side by side, because
 * they share the formatting but differ in what they answer. The other tests cover the forwarded
 * operations, the reference held on the log, a null log and the log that swallows everything.
 */
#include "08-HostHandler-Avid/ErrorLogger-Avid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "01-Base1/Check.h"
#include "FakeHost/FakeErrLog.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

using FakeHost::FakeErrLog;
using FakeHost::MakeFake;

// LogError_vaList as a caller with its own arguments reaches it.
ACFRESULT LogThroughVaList(HWcommon::ErrLog_unowned& log, uint32_t code, const char* format, ...) {
  // Only a variadic function can make a va_list, hence this wrapper. The result is kept in a
  // variable so that va_end runs before the return.
  va_list arguments;
  va_start(arguments, format);
  ACFRESULT result = log.LogError_vaList(code, "source.cpp", 9, format, arguments);
  va_end(arguments);
  return result;
}

class ErrorLoggerTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so recorded entries and a result set by
  // one test do not reach the next.
  ACFPtr<FakeErrLog> _editorLog = MakeFake<FakeErrLog>();
};

TEST_F(ErrorLoggerTest, MessageIsCutAt1023CharactersAndGetsALineFeedOnlyWhenThereIsRoom) {
  struct Case {
    size_t length;
    std::string expected;
  };
  // 1022 is the longest text that keeps its line feed: with the terminator it fills all 1024
  // bytes. 1023 leaves no room for it, and 2000 is cut to the same text.
  const Case cases[] = {
      {10, std::string(10, 'm') + "\n"},
      {1022, std::string(1022, 'm') + "\n"},
      {1023, std::string(1023, 'm')},
      {2000, std::string(1023, 'm')},
  };
  Avid::ErrorLogger logger(_editorLog.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string message(c.length, 'm');
    // Entries pile up in the fake; without this the second case would find four texts instead of
    // two.
    _editorLog->Clear();
    logger.LogError(7, "source.cpp", 9, "%s", message.c_str());
    LogThroughVaList(logger, 7, "%s", message.c_str());
    EXPECT_THAT(_editorLog->ErrorTexts(), ::testing::ElementsAre(c.expected, c.expected));
  }
}

TEST_F(ErrorLoggerTest, PassesCodeSourceAndFormattedTextOn) {
  Avid::ErrorLogger logger(_editorLog.get());
  logger.LogError(0x80000003u, "DeviceControl.cpp", 41, "%s has %d formats", "device", 360);
  auto entries = _editorLog->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].code, ACF_E_INVALIDARG);
  EXPECT_EQ(entries[0].sourceFile, "DeviceControl.cpp");
  EXPECT_EQ(entries[0].line, 41);
  EXPECT_EQ(entries[0].text, "device has 360 formats\n");
}

TEST_F(ErrorLoggerTest, LogErrorAnswersItsCodeWhileTheOtherOperationsAnswerTheEditorsResult) {
  // With the editor's log failing, an answer of 5 can only be LogError's own code.
  _editorLog->SetResult(ACF_E_FAIL);
  Avid::ErrorLogger logger(_editorLog.get());
  EXPECT_EQ(logger.LogError(5, "f", 1, "text"), 5);
  EXPECT_EQ(LogThroughVaList(logger, 5, "text"), ACF_E_FAIL);
  EXPECT_EQ(logger.FatalAssertionOccured(6, "g.cpp", 2, "fatal"), ACF_E_FAIL);
  int32_t id = 0;
  EXPECT_EQ(logger.StartInterval(&id, "interval"), ACF_E_FAIL);
  // The id changed from 0 to 1, which shows that the caller's own pointer reaches the editor's
  // log.
  EXPECT_EQ(id, 1);
  EXPECT_EQ(logger.StopInterval(&id), ACF_E_FAIL);
  int32_t sampleId = 4;
  EXPECT_EQ(logger.TakeSample(&sampleId, "sample", 77), ACF_E_FAIL);
  EXPECT_EQ(logger.GetErrorCount(), 0u);

  auto entries = _editorLog->Entries();
  // Two errors, the fatal assertion, start, stop and sample make six, in call order; GetErrorCount
  // leaves no entry. Index 2 is therefore the fatal assertion.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[2].kind, FakeErrLog::Kind::FatalAssertion);
  EXPECT_EQ(entries[2].code, 6);
  EXPECT_EQ(entries[2].sourceFile, "g.cpp");
  EXPECT_EQ(entries[2].line, 2);
  EXPECT_EQ(entries[2].text, "fatal");  // passed as it stands, not formatted
  EXPECT_EQ(entries[3].kind, FakeErrLog::Kind::StartInterval);
  EXPECT_EQ(entries[3].text, "interval");
  EXPECT_EQ(entries[4].kind, FakeErrLog::Kind::StopInterval);
  EXPECT_EQ(entries[4].id, 1);
  EXPECT_EQ(entries[5].kind, FakeErrLog::Kind::TakeSample);
  EXPECT_EQ(entries[5].id, 4);
  EXPECT_EQ(entries[5].text, "sample");
  EXPECT_EQ(entries[5].value, 77);
}

TEST_F(ErrorLoggerTest, HoldsOneReferenceOnTheEditorsLogForItsLife) {
  {
    Avid::ErrorLogger logger(_editorLog.get());
    // One reference is the fixture's, the other the logger's, which goes at the end of the inner
    // scope.
    EXPECT_EQ(_editorLog->RefCount(), 2u);
  }
  EXPECT_EQ(_editorLog->RefCount(), 1u);
}

TEST_F(ErrorLoggerTest, NullLogIsAFailedCheck) {
  Testing::LogCapture capture;
  EXPECT_THROW(Avid::ErrorLogger logger(nullptr), CheckException);
  // The text quotes the condition as the constructor writes it, so renaming the member there
  // changes this line too.
  EXPECT_TRUE(capture.Contains("Condition: !_logger.isNull()"));
}

TEST(DummyErrLogTest, EveryOperationAnswersZero) {
  DummyErrLog log;
  // A failing code goes in, so the 0 shows that the code is not echoed as ErrorLogger::LogError
  // does.
  EXPECT_EQ(log.LogError(0x8000FFFFu, "f", 1, "%s", "text"), 0);
  EXPECT_EQ(LogThroughVaList(log, 0x8000FFFFu, "%d", 1), 0);
  EXPECT_EQ(log.FatalAssertionOccured(1, "f", 1, "text"), 0);
  EXPECT_EQ(log.GetErrorCount(), 0u);
}

}  // namespace
}  // namespace Tamsel
