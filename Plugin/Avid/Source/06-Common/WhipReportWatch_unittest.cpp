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

TEST(WhipReportWatchTest, SilenceIsJudgedAgainstTheEndpointsOwnPace) {
  const WatchCase cases[] = {
      {"not connected long enough for any report", {}, 9.5, false},
      {"never reported", {}, 10.5, true},
      {"one report, pace unknown yet", {0.7}, 10.5, false},
      {"one report, then nothing", {0.7}, 11.0, true},
      // Browsers and media servers: about one report a second.
      {"fast pace, still reporting", {0.5, 1.5, 2.5, 3.5}, 8.4, false},
      {"fast pace, gone about 5 s", {0.5, 1.5, 2.5, 3.5}, 8.6, true},
      // Plain RFC 3550 timing: a 0.7 s first report, then 2.5 to 7.5 s apart.
      {"slow pace within its longest gap", {0.7, 7.7, 12.7}, 20.0, false},
      {"slow pace, twice its longest gap", {0.7, 7.7, 12.7}, 26.8, true},
      // However slow the pace, silence is bounded.
      {"slowing pace", {0.7, 8.7, 24.0}, 43.9, false},
      {"slowing pace, bounded", {0.7, 8.7, 24.0}, 44.1, true},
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
