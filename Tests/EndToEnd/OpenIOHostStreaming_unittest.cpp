// The main job end to end: the editor's stand-in (openio-host) plays its test picture and tone into
// the real plug-in bundle, the panel's requests to the control server start and stop streaming, and
// real receivers on loopback (an SRT listener, nginx's RTMP module, the WHIP test endpoint) get
// pictures and audio. A receiver that dies ends the stream with one alert.
#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StreamSummary.h"
#include "Support/ChildProcess.h"
#include "Support/ControlPanelClient.h"
#include "Support/CoreLoad.h"
#include "Support/FixedPortLock.h"
#include "Support/FreePort.h"
#include "Support/MediaReceiver.h"
#include "Support/StreamJudgements.h"
#include "Support/NginxRtmpServer.h"
#include "Support/WhipTestEndpoint.h"

namespace Tamsel {
namespace {

using namespace std::chrono_literals;
using Testing::ControlPanelClient;

constexpr int kNotStreaming = 0;
constexpr int kStreaming = 2;
constexpr auto kStreamingTime = 4s;

std::filesystem::path MakeTemporaryFolder(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// openio-host in a HOME of its own whose "Config.json" names the stream URL, its output in a file.
class OpenIOHostRun {
 public:
  explicit OpenIOHostRun(const std::string& streamUrl) : _folder(MakeTemporaryFolder("tamsel-e2e")) {
    std::filesystem::path home = _folder / "home";
    std::filesystem::path settings = home / ".config/Tamsel/Plugins/Avid Media Composer";
    std::filesystem::create_directories(settings);
    std::filesystem::permissions(settings, std::filesystem::perms::owner_all);
    std::ofstream(settings / "Config.json")
        << nlohmann::json{{"streamKey", streamUrl}, {"streamingMode", "sendro"}}.dump();
    ::chmod((settings / "Config.json").c_str(), 0600);
    _outputPath = _folder / "openio-host.log";
    _process = std::make_unique<Testing::ChildProcess>(
        std::vector<std::string>{TAMSEL_OPENIO_HOST, "--home", home.string(), "--no-window", "--format",
                                 "1080p29.97"},
        _outputPath.string());
  }
  ~OpenIOHostRun() {
    _process.reset();
    std::filesystem::remove_all(_folder);
  }

  // Ctrl-C, as a user ends it; the exit code, or none when it did not end by itself in time.
  std::optional<int> Interrupt() {
    ::kill(_process->Pid(), SIGINT);
    return _process->WaitForExitCode(60'000);
  }
  bool IsRunning() { return _process->IsRunning(); }
  std::string Output() const {
    std::ifstream file(_outputPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path _folder;
  std::filesystem::path _outputPath;
  std::unique_ptr<Testing::ChildProcess> _process;
};

// What a receiver got, whatever its kind.
struct Received {
  int pictures = 0;
  // The editor's pictures among them, told apart by their numbers; -1 where the receiver keeps no
  // pictures to read them from.
  int numberedPictures = -1;
  int width = 0;
  int height = 0;
  double audioSeconds = 0;
  double videoSeconds = 0;  // the first picture's time to the end of the last one
};

// A receiver on loopback, and the stream URL that names it as the user would ("localhost").
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual std::string StreamUrl() const = 0;
  // After the sender stopped: what arrived, once all of it is in.
  virtual Received Collect() = 0;
};

Received ReadRecording(const std::string& path) {
  gst_init(nullptr, nullptr);
  StreamSummary summary = SummarizeRecording(path);
  return {summary.pictures,     summary.numberedPictures, summary.width,
          summary.height,       summary.audioSeconds,     summary.videoSeconds};
}

class SrtReceiver : public Receiver {
 public:
  SrtReceiver()
      : _port(Testing::PickFreeLoopbackPort(/*udp=*/true)),
        _listener(_port, "", Testing::SrtListener::kLocalhostAddress) {}
  std::string StreamUrl() const override { return "srt://localhost:" + std::to_string(_port); }
  Received Collect() override {
    _listener.WaitUntilQuiet(1s, 10s);
    _listener.Stop();
    return ReadRecording(_listener.RecordingPath());
  }

 private:
  int _port;
  Testing::SrtListener _listener;
};

class RtmpReceiver : public Receiver {
 public:
  std::string StreamUrl() const override {
    return "rtmp://localhost:" + std::to_string(_server.Port()) + "/live/e2e";
  }
  Received Collect() override {
    // nginx closes the recording when the publisher leaves.
    std::this_thread::sleep_for(1s);
    return ReadRecording(_server.RecordedFilePath("e2e"));
  }
  Testing::NginxRtmpServer& Server() { return _server; }

 private:
  Testing::NginxRtmpServer _server;
};

// The endpoint records what it receives; the recording is complete once the session has ended.
class WhipReceiver : public Receiver {
 public:
  WhipReceiver() : _folder(MakeTemporaryFolder("tamsel-e2e-whip")), _endpoint(MakeOptions(_folder)) {}
  ~WhipReceiver() override {
    _endpoint.Stop();
    std::filesystem::remove_all(_folder);
  }
  std::string StreamUrl() const override {
    std::string url = _endpoint.Url("/whip/e2e");
    return url.replace(url.find("127.0.0.1"), 9, "localhost");
  }
  Received Collect() override {
    auto stats = _endpoint.WaitFor([](const auto& s) { return s.deletesAnswered > 0; }, 10s);
    EXPECT_EQ(stats.deletesReceived, 1) << "the stop did not reach the endpoint";
    _endpoint.Stop();
    return ReadRecording(RecordingPath(_folder));
  }

 private:
  static std::string RecordingPath(const std::filesystem::path& folder) { return (folder / "whip.mkv").string(); }
  static Testing::WhipTestEndpoint::Options MakeOptions(const std::filesystem::path& folder) {
    Testing::WhipTestEndpoint::Options options;
    options.recordPath = RecordingPath(folder);
    return options;
  }

  std::filesystem::path _folder;
  Testing::WhipTestEndpoint _endpoint;
};

class OpenIOHostTest : public ::testing::Test {
 protected:
  // Waits until the editor plays into the device and the control server answers, as a user who
  // opens the panel finds them; false when openio-host ended first or that never came.
  static bool WaitForPlayback(OpenIOHostRun& host, ControlPanelClient& client) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      if (host.Output().find("openio-host: frames ") != std::string::npos && client.GetCombinedQ()) return true;
      if (!host.IsRunning()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // openio-host ends cleanly on Ctrl-C: exit code 0, its last line, and a plug-in that may be
  // unloaded.
  static void ExpectCleanEnd(OpenIOHostRun& host) {
    EXPECT_EQ(host.Interrupt(), 0) << host.Output();
    std::string output = host.Output();
    EXPECT_NE(output.find("openio-host: done frames "), std::string::npos) << output;
    EXPECT_EQ(output.find("cannot be unloaded"), std::string::npos) << output;
  }

  // How many alerts had been handed out at some moment.
  struct AlertMark {
    size_t clientAlerts = 0;
  };
  static AlertMark MarkAlerts(const ControlPanelClient& client) { return {client.Alerts().size()}; }

  // The titles of the alerts the control server handed out since `mark`, all of them to this test's
  // requests: nothing else reads the panel's documents.
  static std::vector<std::string> AlertTitlesSince(const AlertMark& mark, const ControlPanelClient& client) {
    std::vector<std::string> titles;
    for (size_t i = mark.clientAlerts; i < client.Alerts().size(); ++i) titles.push_back(client.Alerts()[i].title);
    return titles;
  }

  Testing::FixedPortLock _portLock{62015};
};

class OpenIOHostStreamingTest : public OpenIOHostTest, public ::testing::WithParamInterface<const char*> {
 protected:
  static std::unique_ptr<Receiver> MakeReceiver(const std::string& protocol) {
    if (protocol == "srt") return std::make_unique<SrtReceiver>();
    if (protocol == "rtmp") return std::make_unique<RtmpReceiver>();
    return std::make_unique<WhipReceiver>();
  }
};

TEST_P(OpenIOHostStreamingTest, PanelRequestsStartAndStopAStreamThatReachesTheReceiver) {
  std::string protocol = GetParam();
  if (protocol == "rtmp" && !Testing::NginxRtmpServer::IsAvailable()) GTEST_SKIP() << "nginx's RTMP module is missing";
  std::unique_ptr<Receiver> receiver = MakeReceiver(protocol);
  OpenIOHostRun host(receiver->StreamUrl());
  ControlPanelClient client;
  ASSERT_TRUE(WaitForPlayback(host, client)) << host.Output();
  EXPECT_EQ(client.LastStreamingStatus(), kNotStreaming);

  client.CollectAlertsFor(1s);
  AlertMark beforeStart = MarkAlerts(client);
  ASSERT_EQ(client.Post("/start-streaming"), 200);
  ASSERT_TRUE(client.WaitForStreamingStatus(kStreaming, 30s)) << host.Output();
  bool keptUp = false;
  std::string machineDescription;
  {
    // Whether the machine left the sender and the receiver the cores to stream in real time.
    Testing::CoreLoad machine;
    client.CollectAlertsFor(kStreamingTime);
    machine.Stop();
    keptUp = machine.KeptUp();
    machineDescription = "The machine was too busy to stream in real time (" + machine.Describe() +
                         "): what arrived in real time is not judged";
  }
  EXPECT_EQ(client.LastStreamingStatus(), kStreaming);
  ASSERT_EQ(client.Post("/stop-streaming"), 200);
  EXPECT_TRUE(client.WaitForStreamingStatus(kNotStreaming, 20s));
  EXPECT_THAT(AlertTitlesSince(beforeStart, client), ::testing::IsEmpty());

  ExpectCleanEnd(host);
  Received received = receiver->Collect();
  SCOPED_TRACE("received " + std::to_string(received.pictures) + " pictures (" +
               std::to_string(received.numberedPictures) + " numbered) of " + std::to_string(received.width) +
               "x" + std::to_string(received.height) + ", " + std::to_string(received.videoSeconds) +
               " s of video, " + std::to_string(received.audioSeconds) + " s of audio");
  // The editor's pictures and its audio came through, at the size the plug-in streams. How fully
  // they keep real time is judged by the streamer's tests and the demo run, not here, where a
  // sanitizer build or a busy machine may drop what the encoder cannot keep up with.
  EXPECT_GT(received.pictures, 0);
  if (received.numberedPictures >= 0) {
    EXPECT_GT(received.numberedPictures, 0) << "not the editor's pictures";
  }
  EXPECT_EQ(received.width, 1920);
  EXPECT_EQ(received.height, 1080);
  EXPECT_GT(received.audioSeconds, 0.0);
  // Over WHIP the sound and the pictures reach the receiver as two streams that it lines up itself:
  // the sound lasts as long as the pictures, within one of the editor's pictures, as the demo
  // judges it; on a machine that kept the stream real time. Where the machine held the sender or
  // the receiver back, a stream can arrive later than the receiver's jitter buffers wait for it
  // (200 ms at their defaults): they re-time it, and the sound keeps a hole of that length.
  if (protocol != "whip" || !Testing::JudgesTimingInThisBuild()) return;
  if (!keptUp) GTEST_SKIP() << machineDescription;
  EXPECT_NEAR(received.audioSeconds, received.videoSeconds, 1001.0 / 30000);
}

INSTANTIATE_TEST_SUITE_P(Receivers, OpenIOHostStreamingTest, ::testing::Values("srt", "rtmp", "whip"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(OpenIOHostTest, AReceiverThatDiesEndsTheStreamWithOneStreamingErrorAlert) {
  if (!Testing::NginxRtmpServer::IsAvailable()) GTEST_SKIP() << "nginx's RTMP module is missing";
  RtmpReceiver receiver;
  OpenIOHostRun host(receiver.StreamUrl());
  ControlPanelClient client;
  ASSERT_TRUE(WaitForPlayback(host, client)) << host.Output();
  client.CollectAlertsFor(1s);
  AlertMark beforeStart = MarkAlerts(client);
  ASSERT_EQ(client.Post("/start-streaming"), 200);
  ASSERT_TRUE(client.WaitForStreamingStatus(kStreaming, 30s)) << host.Output();
  client.CollectAlertsFor(1s);

  receiver.Server().Kill();
  EXPECT_TRUE(client.WaitForStreamingStatus(kNotStreaming, 30s));
  // Whatever else still fails in the stream's teardown, the user hears of it once.
  client.CollectAlertsFor(3s);
  EXPECT_THAT(AlertTitlesSince(beforeStart, client), ::testing::ElementsAre("Streaming Error"))
      << host.Output();
  EXPECT_EQ(client.LastStreamingStatus(), kNotStreaming);

  ExpectCleanEnd(host);
}

}  // namespace
}  // namespace Tamsel
