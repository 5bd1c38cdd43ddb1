/*
 * Runs the string and timer helpers against fakes and checks both their results and what they
 * leave behind. StringFactory stands in for the editor's factory and hands out RecordingString
 * objects, which note what SetText was given and return a chosen result. By combining the
 * factory's result, whether it makes an object and the string's result, the tests reach each way
 * the string helper can end. Comparing the count of live fake objects before and after shows
 * whether a reference was left over. The timer test uses a manual clock, so its counts are exact.
 */
#include "01-Base1/MiscFuncs-Avid.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <optional>
#include <string>

#include "01-Base1/Check.h"
#include "FakeHost/FakeObject.h"
#include "HWcommon/HWcommon_TimerTesting.h"
#include "Support/LogCapture.h"

namespace Tamsel {
namespace {

class RecordingString final : public FakeHost::FakeObject, public IACFString {
 public:
  // `setTextResult` is what SetText returns, so a test can let the string be created and fail only
  // when it is filled.
  explicit RecordingString(ACFRESULT setTextResult) : _setTextResult(setTextResult) {}
  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override {
    if (FakeHost::AnswerFace<IACFString>(iid, IID_IACFString, this, outInterface) ||
        FakeHost::AnswerFace<IACFUnknown>(iid, IID_IACFUnknown, this, outInterface)) {
      return ACF_OK;
    }
    return ACF_E_NOINTERFACE;
  }
  // Copies by byte count, so a NUL inside the text is kept. The arguments are recorded even when a
  // failure is returned.
  ACFRESULT SetText(int32_t encoding, const char* bytes, uint32_t byteCount) override {
    encoding_ = encoding;
    text_ = std::string(bytes, byteCount);
    return _setTextResult;
  }
  ACFRESULT Copy(int32_t, IACFString**) override { return ACF_E_NOTIMPL; }
  ACFRESULT GetText(int32_t, const char**, uint32_t*) override { return ACF_E_NOTIMPL; }

  // Empty until SetText is called, so a comparison with an encoding also fails when the call never
  // came.
  std::optional<int32_t> encoding_;
  std::string text_;

 private:
  ACFRESULT _setTextResult;
};

// Answers every request with `result`, handing out a RecordingString only when asked to.
class StringFactory final : public FakeHost::FakeObject, public IACFComponentFactory {
 public:
  StringFactory(ACFRESULT result, bool makesString, ACFRESULT setTextResult = ACF_OK)
      : _result(result), _makesString(makesString), _setTextResult(setTextResult) {}
  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID&, void**) override { return ACF_E_NOINTERFACE; }
  // Whether an object is handed out does not depend on `_result`: a test can have success without
  // an object, or failure with one.
  ACFRESULT CreateInstance(const acfUID& componentId, IACFUnknown* outerUnknown, const acfUID& iid,
                           void** outInterface) override {
    askedForString = componentId == ACFCompID_ACFString && iid == IID_IACFString && !outerUnknown;
    *outInterface = nullptr;
    if (_makesString) {
      // The caller reads the out pointer as an IACFString*. With two base classes that address can
      // differ from the object's own, hence the cast below.
      made = new RecordingString(_setTextResult);
      *outInterface = static_cast<IACFString*>(made);
    }
    return _result;
  }

  bool askedForString = false;
  // The last string made. The factory takes no reference of its own, so this may be read only
  // while the caller still holds the string.
  RecordingString* made = nullptr;

 private:
  ACFRESULT _result;
  bool _makesString;
  ACFRESULT _setTextResult;
};

TEST(MakeACFStringTest, MakesAStringHoldingTheUtf8Bytes) {
  // The inner block ends before the count is compared, so the factory and the string must both be
  // gone by then.
  int64_t liveBefore = FakeHost::FakeObject::LiveCount();
  {
    auto factory = FakeHost::MakeFake<StringFactory>(ACF_OK, true);
    // A blank and a NUL inside, and characters of two and three bytes.
    std::string text("Tamsel Sendro \xC3\xBC\0 \xE2\x9C\x93", 21);
    ACFPtr<IACFString> string = MakeACFStringFromUtf8StdStringView(text, factory.get());
    EXPECT_TRUE(factory->askedForString);
    // A mismatch ends the test here, because the lines below read through `made`.
    ASSERT_EQ(static_cast<IACFString*>(factory->made), string.get());
    EXPECT_EQ(factory->made->encoding_, kACFStringEncoding_UTF8);
    EXPECT_EQ(factory->made->text_, text);
    // The caller holds the only reference.
    EXPECT_EQ(factory->made->RefCount(), 1u);
  }
  EXPECT_EQ(FakeHost::FakeObject::LiveCount(), liveBefore);
}

TEST(MakeACFStringTest, FailuresReleaseWhatWasMade) {
  int64_t liveBefore = FakeHost::FakeObject::LiveCount();
  Testing::LogCapture log;
  {
    auto refusing = FakeHost::MakeFake<StringFactory>(ACF_CLASS_E_CLASSNOTAVAILABLE, false);
    EXPECT_THROW(MakeACFStringFromUtf8StdStringView("text", refusing.get()), CheckException);
    // Checked right after the first case, since the log goes on collecting and later cases fail on
    // a condition with the same text.
    EXPECT_TRUE(log.Contains("Tamsel: Condition: ACFSUCCEEDED(result)"));
  }
  {
    // A factory that fails yet hands out an object: that object is released too.
    auto failing = FakeHost::MakeFake<StringFactory>(ACF_E_FAIL, true);
    EXPECT_THROW(MakeACFStringFromUtf8StdStringView("text", failing.get()), CheckException);
  }
  {
    auto empty = FakeHost::MakeFake<StringFactory>(ACF_OK, false);
    // Caught by hand because EXPECT_THROW compares only the type, and here the value thrown
    // matters too.
    try {
      MakeACFStringFromUtf8StdStringView("text", empty.get());
      ADD_FAILURE() << "no exception";
    } catch (ACFRESULT result) {
      EXPECT_EQ(result, ACF_E_POINTER);
    }
  }
  {
    // Creation succeeds and SetText fails, so the helper already owns a string when its check
    // throws.
    auto badString = FakeHost::MakeFake<StringFactory>(ACF_OK, true, ACF_E_INVALIDARG);
    EXPECT_THROW(MakeACFStringFromUtf8StdStringView("text", badString.get()), CheckException);
  }
  EXPECT_EQ(FakeHost::FakeObject::LiveCount(), liveBefore);
}

class SilentErrLog final : public HWcommon::ErrLog_unowned {
 public:
  ACFRESULT LogError(uint32_t, const char*, int, const char*, ...) override { return 0; }
  ACFRESULT LogError_vaList(uint32_t, const char*, int, const char*, va_list) override { return 0; }
  ACFRESULT FatalAssertionOccured(uint32_t, const char*, int, const char*) override { return 0; }
  uint32_t GetErrorCount() const override { return 0; }
};

TEST(CreateHwcTimerTest, MakesAWorkingTimerAndFailsCheckedOnAnUnknownType) {
  // Declared before the timer and so destroyed after it, as CreateHwcTimer demands of its log.
  SilentErrLog errLog;
  HWcommon::Testing::ScopedManualClock clock(5'000'000);
  std::unique_ptr<HWcommon::TimerBase> timer = CreateHwcTimer(errLog, 0);
  ASSERT_NE(timer, nullptr);
  // The count is a thousandth of the clock's value: 5,000,000 gives 5000, and after the advance
  // 6,500,000 gives 6500.
  EXPECT_EQ(timer->GetCount(), 5000);
  clock.Advance(1'500'000);
  EXPECT_EQ(timer->GetCount(), 6500);

  Testing::LogCapture log;
  EXPECT_THROW(CreateHwcTimer(errLog, 7), CheckException);
  EXPECT_TRUE(log.Contains("Tamsel: Condition: HWcommon::kHWCerr_NoError == createTimerResult"));
}

}  // namespace
}  // namespace Tamsel
