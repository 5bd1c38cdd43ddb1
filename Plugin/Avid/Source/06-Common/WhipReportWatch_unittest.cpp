#include "06-Common/WhipReportWatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace Tamsel::Whip {
namespace {

using namespace std::chrono_literals;
using Clock = ReportWatch::Clock;

struct WatchCase {
  const char* name;
  std::vector<double> reports;  // seconds after the connection came up
  double checkAt;               // seconds after the connection came up
  bool silent;
};

TEST(WhipReportWatchTest, OnlyAnEndpointSilentForFiveReportIntervalsIsGone) {
  const WatchCase cases[] = {
      {"no report yet", {}, 24.9, false},
      {"never reported", {}, 25.1, true},
      // A default GStreamer receiver: a short first gap, then RFC 3550's randomised intervals. The
      // short gap says nothing about the pace.
      {"default RTCP timing, short first gap", {4.1, 5.0}, 10.7, false},
      {"default RTCP timing, longest interval", {4.1, 5.0, 10.8, 15.2}, 21.4, false},
      {"default RTCP timing, two reports lost", {4.1, 5.0, 10.8, 15.2}, 33.7, false},
      {"default RTCP timing, then gone", {4.1, 5.0, 10.8, 15.2}, 40.3, true},
      // Browsers and media servers: about one report a second.
      {"fast pace, a long pause", {0.5, 1.5, 2.5, 3.5}, 28.4, false},
      {"fast pace, then gone", {0.5, 1.5, 2.5, 3.5}, 28.6, true},
  };
  const Clock::time_point connected{};
  auto at = [&](double seconds) {
    return connected + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReportWatch watch;
    watch.Start(connected);
    for (double report : c.reports) watch.HandleReport(at(report));
    EXPECT_EQ(watch.IsSilent(at(c.checkAt)), c.silent);
  }
}

TEST(WhipReportWatchTest, NothingIsWatchedBeforeTheConnection) {
  ReportWatch watch;
  watch.HandleReport(Clock::time_point{} + 1s);
  EXPECT_FALSE(watch.IsSilent(Clock::time_point{} + 1h));
}

}  // namespace
}  // namespace Tamsel::Whip
