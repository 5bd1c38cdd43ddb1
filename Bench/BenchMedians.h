// Runs the benchmarks a command line picks and keeps the median time per iteration of each, so a
// benchmark can print its cost as ratios of baselines measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tamsel::Bench {

class Medians {
 public:
  explicit Medians(std::map<std::string, double> medians) : _medians(std::move(medians)) {}

  // The median real time per iteration of `name` ("BM_Copy", or "BM_Copy/16/16" with arguments);
  // 0 when it did not run, failed, or ran without repetitions.
  double Of(const std::string& name) const {
    auto it = _medians.find(name);
    return it == _medians.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> _medians;
};

// The usual console table; on the side it keeps the median of every benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred) {
        std::string name = run.run_name.function_name;
        if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
        _medians[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  Medians Result() const { return Medians(_medians); }

 private:
  std::map<std::string, double> _medians;
};

// Runs the benchmarks that `argv` selects, with `defaultFlags` in front of the command line's own
// flags (so a flag given on the command line wins). Answers nothing when the command line holds a
// flag the library does not know; it has said which.
inline std::optional<Medians> RunBenchmarksForMedians(int argc, char** argv,
                                                      std::initializer_list<const char*> defaultFlags = {}) {
  std::vector<std::string> defaults(defaultFlags.begin(), defaultFlags.end());
  std::vector<char*> args(argv, argv + argc);
  for (auto it = defaults.rbegin(); it != defaults.rend(); ++it) args.insert(args.begin() + 1, it->data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return std::nullopt;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.Result();
}

}  // namespace Tamsel::Bench
