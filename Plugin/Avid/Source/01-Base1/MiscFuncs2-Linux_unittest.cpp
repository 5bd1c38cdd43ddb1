/*
 * Checks SetThreadName from both sides: the name the system reports for the thread and the line
 * written to the log.
 */
#include "01-Base1/MiscFuncs2-Linux.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Support/LogCapture.h"
#include "Support/Threads.h"

namespace Tamsel {
namespace {

TEST(SetThreadNameTest, SystemGetsAtMost15BytesAndTheLogTheFullName) {
  struct Case {
    std::string name;
    std::string osName;
  };
  // "Tamsel:Muxer:Clock" has 18 bytes and loses the last 3; the name of exactly 15 bytes stays
  // whole.
  const Case cases[] = {
      {"Tamsel:Main", "Tamsel:Main"},
      {"Tamsel:Muxer:Clock", "Tamsel:Muxer:Cl"},
      {"Tamsel:GstreamerSupport:Loop", "Tamsel:Gstreame"},
      {"123456789012345", "123456789012345"},
      // "é" would take bytes 15 and 16: it is left out whole rather than cut in half.
      {"Tamsel:Streams\xC3\xA9", "Tamsel:Streams"},
  };
  for (const Case& testCase : cases) {
    Testing::LogCapture capture;
    std::string osName;
    // A fresh thread per case leaves the test's own thread name alone, and join makes `osName`
    // ready to read.
    std::thread([&] {
      SetThreadName(testCase.name.c_str());
      osName = Testing::CurrentThreadName();
    }).join();
    EXPECT_EQ(osName, testCase.osName);
    EXPECT_TRUE(capture.Contains("Tamsel::SetThreadName: " + testCase.name)) << testCase.name;
  }
}

}  // namespace
}  // namespace Tamsel
