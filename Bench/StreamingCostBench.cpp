// What live streaming costs, whole processes side by side: every sender streams 1080p to an SRT
// listener on loopback in real time, in a process of its own, one after the other (interleaved,
// round by round), at each frame rate asked for:
//
//   bare-bgra       a bare GStreamer pipeline of the send pipeline's elements and properties, with
//                   its constant 60/1 output, fed BGRA pictures through appsrc: the baseline of
//                   the streamer
//   bare-uyvy       the same fed the editor's UYVY 709 pictures: the baseline of the whole road
//   bare-bgra-src,  the same two encoding at the source's rate instead of 60/1 (only where the
//   bare-uyvy-src   source's rate is not 60): what the constant 60/1 output costs
//   streamer        the streamer alone, PushFrame with converted frames
//   host            the whole road: openio-host with the plug-in, streaming started through the
//                   control server as the panel starts it (UYVY 709 from the editor)
//
// For the streamer and the bare pipelines: how long the push of each picture and its audio held
// the pushing thread (the streamer's PushFrame, which the muxer's merge thread calls on its tick,
// beside the bare pipeline's copy into its pool's buffer and its appsrc pushes), median, 99th
// percentile and longest.
//
// For each: CPU seconds of the whole process per streamed second (from the first bytes at the
// listener to the end), minor page faults per streamed second, peak RSS, RSS growth after the first 5 s, pictures decoded by the receiver
// and their rate (all of them, and the distinct numbered ones), and ratios to the baselines. And
// the start of each stream, its first seconds from the first picture the receiver decoded: the
// longest time one picture stayed on screen (a freeze), the most showings of one picture, and
// the pictures that never came, beside the bare pipeline's.
//
//   build/Bench/tamsel-streaming-cost-bench [--seconds=30] [--rates=29.97,60] [--rounds=1]
//       [--configs=bare-bgra,bare-uyvy,bare-bgra-src,bare-uyvy-src,streamer,host]
//       [--start-seconds=3] [--openio-host=PATH]
//   The editor's stand-in against a bare pipeline, 60 s at 29.97:
//   build/Bench/tamsel-streaming-cost-bench --seconds=60 --rates=29.97 --configs=bare-uyvy,bare-uyvy-src,host
//   The start of the stream, many short rounds:
//   build/Bench/tamsel-streaming-cost-bench --seconds=8 --rounds=8 --configs=bare-uyvy,host
//
// The machine is shared and noisy: read the ratios within one run, with the load printed beside.
#include <fmt/format.h>
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "06-Common/WebServerTestSupport.h"
#include "Settings/Config.h"
#include "StreamStartFigures.h"
#include "StreamingCostSenders.h"
#include "Support/ChildProcess.h"
#include "Support/FixedPortLock.h"
#include "Support/FreePort.h"
#include "Support/MediaReceiver.h"

namespace {

using namespace Tamsel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kControlServerPort = 62015;
constexpr auto kSettleTime = 5s;  // RSS growth is counted after this much streaming

struct Options {
  int seconds = 30;
  int rounds = 1;
  int startSeconds = 3;  // the span of a stream's start that is judged
  std::vector<std::string> rateTexts{"29.97", "60"};
  std::vector<std::string> configs{"bare-bgra", "bare-uyvy", "bare-bgra-src", "bare-uyvy-src", "streamer", "host"};
  std::string openIoHost = TAMSEL_OPENIO_HOST_PATH;
};

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

std::optional<std::string> FlagValue(const std::string& arg, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  if (arg.rfind(prefix, 0) != 0) return std::nullopt;
  return arg.substr(prefix.size());
}

// --- a child process, read from /proc ------------------------------------------------------------

// CPU seconds and minor page faults so far. Faults tell memory that is given back and taken
// again (each 4 KB page of a picture costs one, and the kernel clears it) from CPU spent computing.
struct ProcessCounters {
  double cpuSeconds = 0;
  double minorFaults = 0;
};

ProcessCounters ReadProcessCounters(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: the fields are counted from the ')' that ends it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long minorFaults = 0, utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 10) minorFaults = std::stoull(field);
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return {double(utime + stime) / double(sysconf(_SC_CLK_TCK)), double(minorFaults)};
}

// A "VmRSS:"-style line of /proc/<pid>/status, in MB.
double ProcessMemoryMb(pid_t pid, const std::string& key) {
  std::ifstream file(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// --- one measured run ----------------------------------------------------------------------------

struct Measurement {
  bool ok = false;
  std::string failure;
  double cpuPerSecond = 0;
  double faultsPerSecond = 0;
  double peakRssMb = 0;
  double rssGrowthMb = 0;
  int decodedPictures = 0;
  int distinctPictures = 0;
  double decodedFps = 0;
  double distinctFps = 0;
  Bench::StreamStartFigures start;
  std::optional<Bench::PushTimes> pushTimes;  // the streamer and the bare pipelines
};

// A temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "tamsel-cost-XXXXXX").string();
    _path = mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(_path, ignored);
  }
  const fs::path& Path() const { return _path; }

 private:
  fs::path _path;
};

// openio-host with a HOME of its own whose settings name the listener as the stream key; streaming
// is started through the control server, as the panel starts it.
class HostRun {
 public:
  HostRun(const Options& options, const std::string& rateText, const std::string& uri, const fs::path& log)
      : _portLock(kControlServerPort), _log(log) {
    Config config = MakeDefaultConfig();
    config.streamKey = uri;
    config.streamingMode = UserStreamingMode::Sendro;  // the editor's pictures, whatever its clock does
    WriteConfigTo(config, *MakeConfigFilePathQ(_home.Path().c_str()));
    _process = std::make_unique<Testing::ChildProcess>(
        std::vector<std::string>{options.openIoHost, "--home", _home.Path().string(), "--format", "1080p" + rateText,
                                 "--pixel", "uyvy709", "--no-window"},
        log.string());
  }

  // Asks the control server to start streaming, retrying while the server comes up. A program
  // that holds the port without taking its lock would answer in the plug-in's place: the plug-in's
  // own log tells.
  bool StartStreaming() {
    const auto deadline = Clock::now() + 30s;
    // The editor plays once the plug-in has started, its control server included (or not).
    while (Clock::now() < deadline && _process->IsRunning() && !LogMentions("openio-host: playing")) {
      std::this_thread::sleep_for(100ms);
    }
    if (LogMentions("control server did not start")) return false;
    while (Clock::now() < deadline && _process->IsRunning()) {
      try {
        if (Testing::SendPanelRequest(kControlServerPort, "POST", "/start-streaming").status == 200) return true;
      } catch (const std::exception&) {
        // Not listening yet.
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  Testing::ChildProcess& Process() { return *_process; }

 private:
  bool LogMentions(const std::string& text) const {
    std::ifstream file(_log);
    for (std::string line; std::getline(file, line);) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  Testing::FixedPortLock _portLock;
  fs::path _log;
  TemporaryFolder _home;
  std::unique_ptr<Testing::ChildProcess> _process;
};

// The last lines a child wrote, for a failure's report.
std::string TailOf(const fs::path& log) {
  std::ifstream file(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  std::string tail;
  for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) tail += "\n    " + lines[i];
  return tail;
}

Measurement Measure(const Options& options, const std::string& config, const std::string& rateText,
                    const fs::path& logFolder) {
  Measurement result;
  const int port = Testing::PickFreeLoopbackPort(true);
  const std::string uri = fmt::format("srt://127.0.0.1:{}", port);
  Testing::SrtListener listener(port);
  const fs::path log = logFolder / fmt::format("{}-{}.log", config, rateText);

  std::unique_ptr<HostRun> host;
  std::unique_ptr<Testing::ChildProcess> sender;
  pid_t pid = -1;
  if (config == "host") {
    // The plug-in takes stream URLs on its service's domain only.
    host = std::make_unique<HostRun>(options, rateText, fmt::format("srt://localhost:{}", port), log);
    pid = host->Process().Pid();
    if (!host->StartStreaming()) {
      result.failure = "the control server did not start streaming (is port 62015 taken by another program?)" + TailOf(log);
      return result;
    }
  } else {
    sender = std::make_unique<Testing::ChildProcess>(
        std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "--child=" + config,
                                 "--rate=" + rateText, "--uri=" + uri},
        log.string());
    pid = sender->Pid();
  }
  if (!listener.WaitForBytes(1, 30s)) {
    result.failure = "nothing arrived at the listener" + TailOf(log);
    return result;
  }
  const auto start = Clock::now();
  const ProcessCounters countersStart = ReadProcessCounters(pid);
  std::this_thread::sleep_until(start + kSettleTime);
  const double settledRss = ProcessMemoryMb(pid, "VmRSS");
  std::this_thread::sleep_until(start + std::chrono::seconds(options.seconds));
  const ProcessCounters countersEnd = ReadProcessCounters(pid);
  const double streamed = std::chrono::duration<double>(Clock::now() - start).count();
  result.rssGrowthMb = ProcessMemoryMb(pid, "VmRSS") - settledRss;
  result.peakRssMb = ProcessMemoryMb(pid, "VmHWM");
  result.cpuPerSecond = (countersEnd.cpuSeconds - countersStart.cpuSeconds) / streamed;
  result.faultsPerSecond = (countersEnd.minorFaults - countersStart.minorFaults) / streamed;

  if (sender) sender->Stop();
  if (host) host->Process().Stop();
  if (sender) result.pushTimes = Bench::PushTimes::FromLog(log.string());
  listener.WaitUntilQuiet(800ms, 10s);
  listener.Stop();
  const Testing::MediaStats stats =
      Testing::MediaReceiver::DecodeFile(listener.RecordingPath(), Testing::MediaReceiver::Container::MpegTs, 180s);
  result.decodedPictures = stats.decodedPictures;
  result.distinctPictures = static_cast<int>(stats.pictureIds.size());
  result.start = Bench::JudgeStreamStart(stats.numberedPictures, GstClockTime(options.startSeconds) * GST_SECOND);
  if (stats.decodedPictures > 1 && stats.lastVideoPts > stats.firstVideoPts) {
    const double videoSeconds = double(stats.lastVideoPts - stats.firstVideoPts) / GST_SECOND;
    result.decodedFps = (stats.decodedPictures - 1) / videoSeconds;
    result.distinctFps = stats.pictureIds.size() > 1 ? (stats.pictureIds.size() - 1) / videoSeconds : 0;
  }
  result.ok = true;
  return result;
}

// --- the report -----------------------------------------------------------------------------------

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Summary {
  double cpuPerSecond = 0, faultsPerSecond = 0, peakRssMb = 0, rssGrowthMb = 0, decodedFps = 0, distinctFps = 0;
  int decodedPictures = 0, distinctPictures = 0;
};

Summary Summarize(const std::vector<Measurement>& runs) {
  std::vector<double> cpu, faults, peak, growth, fps, distinctFps, decoded, distinct;
  for (const Measurement& run : runs) {
    if (!run.ok) continue;
    cpu.push_back(run.cpuPerSecond);
    faults.push_back(run.faultsPerSecond);
    peak.push_back(run.peakRssMb);
    growth.push_back(run.rssGrowthMb);
    fps.push_back(run.decodedFps);
    distinctFps.push_back(run.distinctFps);
    decoded.push_back(run.decodedPictures);
    distinct.push_back(run.distinctPictures);
  }
  return {Median(cpu), Median(faults), Median(peak), Median(growth), Median(fps), Median(distinctFps),
          int(Median(decoded)), int(Median(distinct))};
}

// The baselines each sender is read against: the bare pipeline fed what the sender is fed, with
// the constant 60/1 output and at the source's rate.
std::pair<std::string, std::string> BaselinesOf(const std::string& config) {
  if (config == "streamer") return {"bare-bgra", "bare-bgra-src"};
  if (config == "host") return {"bare-uyvy", "bare-uyvy-src"};
  if (config == "bare-bgra" || config == "bare-uyvy") return {"", config + "-src"};
  return {"", ""};
}

std::string Ratio(double value, const std::map<std::string, Summary>& summaries, const std::string& baseline,
                  double Summary::*field) {
  auto it = summaries.find(baseline);
  if (baseline.empty() || it == summaries.end() || it->second.*field <= 0) return "-";
  return fmt::format("x{:.3f}", value / (it->second.*field));
}

void PrintRate(const std::string& rateText, const std::vector<std::string>& configs,
               const std::map<std::string, std::vector<Measurement>>& runs, int seconds) {
  std::map<std::string, Summary> summaries;
  for (const auto& [config, measurements] : runs) {
    if (std::any_of(measurements.begin(), measurements.end(), [](const Measurement& run) { return run.ok; }))
      summaries[config] = Summarize(measurements);
  }
  fmt::print("\n1080p{} from the editor, {} s each, medians of {} round(s):\n", rateText, seconds,
             runs.empty() ? 0 : runs.begin()->second.size());
  fmt::print("  {:<14} {:>8} {:>8} {:>8} {:>9} | {:>8} {:>8} {:>8} | {:>9} | {:>8} {:>7} {:>8} {:>7}\n", "sender",
             "CPU s/s", "vs 60/1", "vs src", "faults/s", "peak MB", "vs 60/1", "vs src", "growth MB", "decoded", "fps", "distinct", "fps");
  for (const std::string& config : configs) {
    auto found = runs.find(config);
    if (found == runs.end()) continue;
    for (const Measurement& run : found->second) {
      if (!run.ok) fmt::print("  {:<14} failed: {}\n", config, run.failure);
    }
    if (std::none_of(found->second.begin(), found->second.end(), [](const Measurement& run) { return run.ok; })) continue;
    const Summary& s = summaries[config];
    const auto [sixty, source] = BaselinesOf(config);
    fmt::print("  {:<14} {:>8.3f} {:>8} {:>8} {:>9.0f} | {:>8.1f} {:>8} {:>8} | {:>9.2f} | {:>8} {:>7.2f} {:>8} {:>7.2f}\n",
               config, s.cpuPerSecond, Ratio(s.cpuPerSecond, summaries, sixty, &Summary::cpuPerSecond),
               Ratio(s.cpuPerSecond, summaries, source, &Summary::cpuPerSecond), s.faultsPerSecond, s.peakRssMb,
               Ratio(s.peakRssMb, summaries, sixty, &Summary::peakRssMb),
               Ratio(s.peakRssMb, summaries, source, &Summary::peakRssMb), s.rssGrowthMb, s.decodedPictures,
               s.decodedFps, s.distinctPictures, s.distinctFps);
  }
}

// How long one frame's pushes held the pushing thread: each sender's median of the rounds' median
// and 99th percentile, and the longest push of all rounds.
void PrintPushTimes(const std::string& rateText, const std::vector<std::string>& configs,
                    const std::map<std::string, std::vector<Measurement>>& runs) {
  fmt::print("\nPushes of one 1080p{} picture and its audio on the pushing thread, ms (median of the rounds; "
             "longest of all):\n",
             rateText);
  fmt::print("  {:<14} {:>8} {:>8} {:>8} {:>8} {:>9} {:>7}\n", "sender", "median", "vs bare", "p99", "vs bare",
             "longest", "at s");
  std::map<std::string, std::pair<double, double>> medians;  // median, p99
  for (const auto& [config, measurements] : runs) {
    std::vector<double> median, p99;
    for (const Measurement& run : measurements) {
      if (!run.ok || !run.pushTimes || run.pushTimes->count == 0) continue;
      median.push_back(run.pushTimes->medianMs);
      p99.push_back(run.pushTimes->p99Ms);
    }
    if (!median.empty()) medians[config] = {Median(median), Median(p99)};
  }
  for (const std::string& config : configs) {
    auto found = medians.find(config);
    if (found == medians.end()) continue;
    Bench::PushTimes longest;
    for (const Measurement& run : runs.at(config)) {
      if (run.ok && run.pushTimes && run.pushTimes->maxMs >= longest.maxMs) longest = *run.pushTimes;
    }
    // The streamer is read against the bare pipeline fed the same BGRA pictures.
    auto bare = config == "streamer" ? medians.find("bare-bgra") : medians.end();
    auto ratio = [&](double value, double base) {
      return bare == medians.end() || base <= 0 ? std::string("-") : fmt::format("x{:.2f}", value / base);
    };
    fmt::print("  {:<14} {:>8.3f} {:>8} {:>8.3f} {:>8} {:>9.3f} {:>7.2f}\n", config, found->second.first,
               ratio(found->second.first, bare == medians.end() ? 0 : bare->second.first), found->second.second,
               ratio(found->second.second, bare == medians.end() ? 0 : bare->second.second), longest.maxMs,
               longest.maxAtS);
  }
}

// Where the start of the stream is told: each sender's median and worst round.
void PrintStreamStarts(const std::string& rateText, const std::vector<std::string>& configs,
                       const std::map<std::string, std::vector<Measurement>>& runs, int startSeconds) {
  fmt::print("\nThe first {} s of 1080p{} from the first picture decoded, median (worst) of the rounds:\n", startSeconds,
             rateText);
  fmt::print("  {:<14} {:>17} {:>8} {:>7} | {:>14} {:>8} | {:>13} | {:>8}\n", "sender", "longest shown ms", "vs 60/1",
             "at s", "missing", "vs 60/1", "most showings", "first");
  std::map<std::string, double> medianShown, medianMissing;
  for (const auto& [config, measurements] : runs) {
    std::vector<double> shown, missing;
    for (const Measurement& run : measurements) {
      if (!run.ok || !run.start.judged) continue;
      shown.push_back(run.start.longestShownMs);
      missing.push_back(run.start.missingPictures);
    }
    if (shown.empty()) continue;
    medianShown[config] = Median(shown);
    medianMissing[config] = Median(missing);
  }
  auto ratio = [](const std::map<std::string, double>& medians, const std::string& config,
                  const std::string& baseline) -> std::string {
    auto value = medians.find(config), base = medians.find(baseline);
    if (baseline.empty() || value == medians.end() || base == medians.end()) return "-";
    if (base->second <= 0) return value->second <= 0 ? "x1.000" : "inf";
    return fmt::format("x{:.3f}", value->second / base->second);
  };
  for (const std::string& config : configs) {
    auto found = runs.find(config);
    if (found == runs.end() || !medianShown.count(config)) continue;
    const Measurement* worst = nullptr;
    int worstMissing = 0, mostShowings = 0;
    std::vector<double> firsts;
    for (const Measurement& run : found->second) {
      if (!run.ok || !run.start.judged) continue;
      if (!worst || run.start.longestShownMs > worst->start.longestShownMs) worst = &run;
      worstMissing = std::max(worstMissing, run.start.missingPictures);
      mostShowings = std::max(mostShowings, run.start.mostShowings);
      firsts.push_back(run.start.firstPicture);
    }
    const auto medianFirst = static_cast<uint32_t>(Median(firsts));
    const std::string sixty = BaselinesOf(config).first;
    fmt::print("  {:<14} {:>7.0f} ({:>7.0f}) {:>8} {:>7.2f} | {:>5.0f} ({:>5}) {:>8} | {:>13} | {:>8}\n", config,
               medianShown[config], worst->start.longestShownMs, ratio(medianShown, config, sixty),
               worst->start.longestShownAtS, medianMissing[config], worstMissing, ratio(medianMissing, config, sixty),
               mostShowings, medianFirst);
  }
  fmt::print("  (at s: where the worst round's longest shown picture began; most showings and first: the most "
             "and the median over the rounds)\n");
}

int RunChild(const std::string& config, int argc, char** argv) {
  std::string rateText = "29.97", uri;
  for (int i = 1; i < argc; ++i) {
    if (auto value = FlagValue(argv[i], "rate")) rateText = *value;
    if (auto value = FlagValue(argv[i], "uri")) uri = *value;
  }
  Bench::FrameRate rate;
  if (!Bench::FrameRate::Parse(rateText, &rate) || uri.empty()) {
    std::fprintf(stderr, "a sender needs --rate= and --uri=\n");
    return 2;
  }
  if (config == "streamer") return Bench::RunStreamerSender(rate, uri);
  Bench::BarePipelineOptions bare;
  bare.input = config.rfind("bare-uyvy", 0) == 0 ? Bench::PictureFormat::Uyvy709 : Bench::PictureFormat::Bgra;
  bare.constantSixtyOutput = config.find("-src") == std::string::npos;
  bare.sourceRate = rate;
  bare.uri = uri;
  return Bench::RunBarePipelineSender(bare);
}

int Usage() {
  std::fprintf(stderr,
               "usage: tamsel-streaming-cost-bench [--seconds=N] [--rates=29.97,60] [--rounds=N]\n"
               "         [--configs=bare-bgra,bare-uyvy,bare-bgra-src,bare-uyvy-src,streamer,host]\n"
               "         [--start-seconds=3] [--openio-host=PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (auto value = FlagValue(arg, "child")) return RunChild(*value, argc, argv);
    if (auto value = FlagValue(arg, "seconds")) {
      options.seconds = std::atoi(value->c_str());
    } else if (auto value = FlagValue(arg, "rounds")) {
      options.rounds = std::atoi(value->c_str());
    } else if (auto value = FlagValue(arg, "start-seconds")) {
      options.startSeconds = std::atoi(value->c_str());
    } else if (auto value = FlagValue(arg, "rates")) {
      options.rateTexts = SplitList(*value);
    } else if (auto value = FlagValue(arg, "configs")) {
      options.configs = SplitList(*value);
    } else if (auto value = FlagValue(arg, "openio-host")) {
      options.openIoHost = *value;
    } else {
      return Usage();
    }
  }
  const std::vector<std::string> known{"bare-bgra", "bare-uyvy", "bare-bgra-src", "bare-uyvy-src", "streamer", "host"};
  for (const std::string& config : options.configs) {
    if (std::find(known.begin(), known.end(), config) == known.end()) return Usage();
  }
  for (const std::string& rateText : options.rateTexts) {
    Bench::FrameRate rate;
    if (!Bench::FrameRate::Parse(rateText, &rate)) return Usage();
  }
  if (options.seconds <= std::chrono::seconds(kSettleTime).count() || options.rounds < 1 ||
      options.startSeconds < 1 || options.startSeconds > options.seconds) {
    return Usage();
  }
  if (std::find(options.configs.begin(), options.configs.end(), "host") != options.configs.end() &&
      !Testing::IsProgramAvailable(options.openIoHost)) {
    fmt::print("openio-host is not at {}: the whole road is left out\n", options.openIoHost);
    std::erase(options.configs, "host");
  }

  TemporaryFolder logs;
  fmt::print("{} cores, load average {} at the start\n", std::thread::hardware_concurrency(), LoadAverage());
  std::map<std::string, std::map<std::string, std::vector<Measurement>>> runs;  // by rate, then sender
  for (int round = 0; round < options.rounds; ++round) {
    for (const std::string& rateText : options.rateTexts) {
      Bench::FrameRate rate;
      Bench::FrameRate::Parse(rateText, &rate);
      // Each round starts one sender further on, so no sender always runs first.
      std::vector<std::string> order = options.configs;
      std::rotate(order.begin(), order.begin() + round % order.size(), order.end());
      for (const std::string& config : order) {
        // At 60 pictures per second the source's rate is 60/1: no separate pipeline.
        if (config.ends_with("-src") && rate.numerator == 60 * rate.denominator) continue;
        fmt::print("round {}, 1080p{}, {} ... ", round + 1, rateText, config);
        std::fflush(stdout);
        Measurement measurement = Measure(options, config, rateText, logs.Path());
        const std::string pushes =
            measurement.pushTimes ? fmt::format(", pushes {:.2f}/{:.2f}/{:.2f} ms (median/p99/longest)",
                                                measurement.pushTimes->medianMs, measurement.pushTimes->p99Ms,
                                                measurement.pushTimes->maxMs)
                                  : "";
        fmt::print("{}\n", measurement.ok ? fmt::format("{:.3f} CPU s/s, {:.0f} faults/s, {} pictures, start at "
                                                        "picture {}: longest shown {:.0f} ms at {:.2f} s, {} missing{}, "
                                                        "load {}",
                                                        measurement.cpuPerSecond, measurement.faultsPerSecond,
                                                        measurement.decodedPictures, measurement.start.firstPicture,
                                                        measurement.start.longestShownMs,
                                                        measurement.start.longestShownAtS,
                                                        measurement.start.missingPictures, pushes, LoadAverage())
                                          : "failed: " + measurement.failure);
        runs[rateText][config].push_back(std::move(measurement));
      }
    }
  }
  for (const std::string& rateText : options.rateTexts) {
    PrintRate(rateText, options.configs, runs[rateText], options.seconds);
    PrintStreamStarts(rateText, options.configs, runs[rateText], options.startSeconds);
    PrintPushTimes(rateText, options.configs, runs[rateText]);
  }
  fmt::print("\nvs 60/1: ratio to the bare pipeline fed the same pictures with the constant 60/1 output; vs src: to "
             "the one encoding at the source's rate. Load average at the end {}\n",
             LoadAverage());
  return 0;
}
