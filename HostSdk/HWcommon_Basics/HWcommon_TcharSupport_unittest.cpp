#include "HWcommon/HWcommon_TcharSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace Tamsel {
namespace {

TEST(HwcSnprintfTest, WritesWhatFitsAndSaysWhenItCut) {
  struct Case {
    std::size_t size;
    std::size_t count;
    const char* text;
    int expectedResult;
    std::string expectedBuffer;
  };
  // The smaller of the two limits decides: size 16 with count 3 leaves 4 bytes, enough for "hel"
  // and the NUL, so the result is -1.
  const Case cases[] = {
      {16, HWcommon::kHwcWriteAsMuchAsFits, "hello", 5, "hello"},
      {6, HWcommon::kHwcWriteAsMuchAsFits, "hello", 5, "hello"},  // exactly size − 1
      {5, HWcommon::kHwcWriteAsMuchAsFits, "hello", -1, "hell"},  // cut at size − 1
      {1, HWcommon::kHwcWriteAsMuchAsFits, "hello", -1, ""},
      {16, 3, "hello", -1, "hel"},  // cut at count
      {16, 5, "hello", 5, "hello"},
      {16, 0, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " count " + std::to_string(c.count) + " text " + c.text);
    char buffer[32];
    // The filler exposes an overrun: no size exceeds 16, so buffer[c.size] lies within the 32
    // bytes and must still be 'x'.
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    EXPECT_EQ(HWcommon::hwc_c_snprintf(buffer, c.size, c.count, "%s", c.text), c.expectedResult);
    EXPECT_EQ(std::string(buffer), c.expectedBuffer);
    EXPECT_EQ(buffer[c.size], 'x') << "wrote past the buffer";
  }
}

TEST(HwcSnprintfTest, FormatsArgumentsAndRefusesNoRoom) {
  char buffer[64];
  // The parts add up to 5 + 1 + 2 + 1 + 4 = 13 characters, the last four being 0xff.
  EXPECT_EQ(HWcommon::hwc_c_snprintf(buffer, sizeof buffer, HWcommon::kHwcWriteAsMuchAsFits, "%s:%d:%#x", "a.cpp", 42,
                                     255),
            13);
  EXPECT_STREQ(buffer, "a.cpp:42:0xff");
  EXPECT_EQ(HWcommon::hwc_c_snprintf(nullptr, 10, HWcommon::kHwcWriteAsMuchAsFits, "x"), -1);
  EXPECT_EQ(HWcommon::hwc_c_snprintf(buffer, 0, HWcommon::kHwcWriteAsMuchAsFits, "x"), -1);
}

}  // namespace
}  // namespace Tamsel
