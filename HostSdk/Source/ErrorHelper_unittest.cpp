/*
 * Checks the link to the error log through what a fake log recorded and how many references it
 * has. Tests set the link with InitializeErrorHelper, report through Plugin_LogErr, and look at
 * the answer, the entries or the count. Cases cover no log, one log, a refused null and a replaced
 * log.
 */
#include "ACF/ErrorHelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeHost/FakeErrLog.h"

namespace Tamsel {
namespace {

using FakeHost::FakeErrLog;
using FakeHost::MakeFake;

class ErrorHelperTest : public ::testing::Test {
 protected:
  // The kept log is process-wide and would otherwise stay for the next test.
  void TearDown() override { ReleaseErrorHelper(); }
};

TEST_F(ErrorHelperTest, WithoutALogNothingIsReportedAndTheAnswerIsTheNoLogCode) {
  EXPECT_EQ(Plugin_LogErr(ACF_E_POINTER, "file.cpp", 12, "Error Code: ACF_E_POINTER"), ACF_E_NOERRORLOG);

  // The same after a log was kept and let go again.
  ACFPtr<FakeErrLog> log = MakeFake<FakeErrLog>();
  ASSERT_EQ(InitializeErrorHelper(log.get()), ACF_OK);
  ReleaseErrorHelper();
  EXPECT_EQ(log->RefCount(), 1u);
  // The number is written out to pin the value of ACF_E_NOERRORLOG as well as the behaviour.
  EXPECT_EQ(Plugin_LogErr(ACF_E_UNEXPECTED, "file.cpp", 13, "text"), static_cast<ACFRESULT>(0x8A030046));
  EXPECT_TRUE(log->Entries().empty());
}

TEST_F(ErrorHelperTest, WithALogReportsOnceAndAnswersTheCodeWhateverTheLogAnswers) {
  ACFPtr<FakeErrLog> log = MakeFake<FakeErrLog>();
  // Differs from the code reported below, so the check can tell which of the two comes back.
  log->SetResult(ACF_E_FAIL);
  ASSERT_EQ(InitializeErrorHelper(log.get()), ACF_OK);

  EXPECT_EQ(Plugin_LogErr(ACF_E_INVALIDARG, "DeviceControl.cpp", 77, "Error Code: ACF_E_INVALIDARG"),
            ACF_E_INVALIDARG);
  auto entries = log->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, FakeErrLog::Kind::LogError);
  EXPECT_EQ(entries[0].code, ACF_E_INVALIDARG);
  EXPECT_EQ(entries[0].sourceFile, "DeviceControl.cpp");
  EXPECT_EQ(entries[0].line, 77);
  EXPECT_EQ(entries[0].text, "Error Code: ACF_E_INVALIDARG");
}

TEST_F(ErrorHelperTest, NullLogIsRefusedAndKeepsTheLogInPlace) {
  ACFPtr<FakeErrLog> log = MakeFake<FakeErrLog>();
  ASSERT_EQ(InitializeErrorHelper(log.get()), ACF_OK);
  EXPECT_EQ(InitializeErrorHelper(nullptr), ACF_E_POINTER);
  // The text reaching this log shows that the refused null did not replace it.
  EXPECT_EQ(Plugin_LogErr(ACF_E_FAIL, "f", 1, "still logged"), ACF_E_FAIL);
  EXPECT_THAT(log->ErrorTexts(), ::testing::ElementsAre("still logged"));
}

TEST_F(ErrorHelperTest, ANewLogReplacesAndReleasesThePreviousOne) {
  ACFPtr<FakeErrLog> first = MakeFake<FakeErrLog>();
  ACFPtr<FakeErrLog> second = MakeFake<FakeErrLog>();
  ASSERT_EQ(InitializeErrorHelper(first.get()), ACF_OK);
  // One reference is the test's, the other the helper's; replacing the log gives the helper's
  // back.
  EXPECT_EQ(first->RefCount(), 2u);
  ASSERT_EQ(InitializeErrorHelper(second.get()), ACF_OK);
  EXPECT_EQ(first->RefCount(), 1u);
  EXPECT_EQ(second->RefCount(), 2u);
  Plugin_LogErr(ACF_E_FAIL, "f", 1, "to the second");
  EXPECT_TRUE(first->Entries().empty());
  EXPECT_EQ(second->Entries().size(), 1u);
  ReleaseErrorHelper();
  EXPECT_EQ(second->RefCount(), 1u);
}

}  // namespace
}  // namespace Tamsel
