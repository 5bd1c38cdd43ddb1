#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"

namespace Tamsel {
namespace {

struct ProbeRun {
  std::optional<int> exitCode;
  std::string output;
};

// Runs the probe under LeakSanitizer with Tools/lsan.supp, as CI runs every program of the build,
// but with a leak ending it with an exit code rather than a signal.
ProbeRun RunProbe(const std::vector<std::string>& arguments) {
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("tamsel-leak-check-" + std::to_string(getpid()) + ".log");
  std::filesystem::remove(log);
  std::vector<std::string> argv = {"env", "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0",
                                   "LSAN_OPTIONS=suppressions=" TAMSEL_LSAN_SUPPRESSIONS, TAMSEL_LEAK_CHECK_PROBE};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProbeRun run;
  {
    Testing::ChildProcess probe(argv, log.string());
    run.exitCode = probe.WaitForExitCode(60'000);
  }
  std::ifstream file(log);
  std::stringstream text;
  text << file.rdbuf();
  run.output = text.str();
  std::filesystem::remove(log);
  return run;
}

// GLib's first quark block, which only the loader's frame names, is left out in every program.
TEST(LeakCheckTest, AProgramWithGStreamerEndsWithoutALeak) {
  const ProbeRun run = RunProbe({});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output.find("LeakSanitizer"), std::string::npos) << run.output;
}

// The file once left out whatever any library allocated in its constructors, the plug-in's static
// objects included, to hide GLib's first quark block.
TEST(LeakCheckTest, ABlockThatALoadedLibrarysConstructorDropsIsReported) {
  const ProbeRun run = RunProbe({TAMSEL_LEAK_CHECK_CONSTRUCTOR_LEAK});
  EXPECT_TRUE(run.exitCode.has_value() && *run.exitCode != 0) << run.output;
  EXPECT_NE(run.output.find("Direct leak of 4096 byte(s)"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("StaticDropABlockOnLoad"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace Tamsel
