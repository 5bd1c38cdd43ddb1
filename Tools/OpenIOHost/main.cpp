// openio-host: the video editor's stand-in. Loads the plug-in bundle, drives its Open I/O device as
// the editor does and plays a test sequence into it until the time is up or it is interrupted.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EditorSession.h"
#include "HostOptions.h"
#include "Player.h"
#include "PluginBundle.h"
#include "PluginReports.h"
#include "ProjectWindow-Linux.h"
#include "TemporaryHome.h"

namespace {

using namespace Tamsel::OpenIOHost;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The version an editor of today reports; it shows plug-in panels itself.
constexpr const char* kDefaultEditorVersion = "24.10";
// Where the plug-in's control server listens, and so where its panel is.
constexpr int kControlServerPort = 62015;

std::atomic<bool> sStopRequested{false};
std::string sEditorVersion = kDefaultEditorVersion;

// The first SIGINT or SIGTERM asks for a clean stop; the handler is then reset, so that a second
// one ends the program at once should the shut-down hang.
void HandleStopSignal(int) { sStopRequested.store(true); }

void InstallStopSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = HandleStopSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void PrintLine(const std::string& line) {
  std::fputs(("openio-host: " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& line) {
  std::fputs(("openio-host: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Editors from 23.8 on show the plug-in's panel themselves (from their Tools menu); on older ones
// the user opens the device's own control panel, which the stand-in does at start-up.
bool HasInProcessPanels(const std::string& version) {
  int major = 0, minor = 0;
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2) return false;
  return major > 23 || (major == 23 && minor >= 8);
}

// Whether some program accepts connections on 127.0.0.1:`port`.
bool IsPortTaken(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool isTaken = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return isTaken;
}

// Why the plug-in has no panel. The plug-in's own report says that its server did not start; who
// holds the port is only looked at to say why.
std::string DescribeMissingControlServer(std::optional<int> portQ) {
  if (!portQ) return "the plug-in did not say whether its control server started, so it has no panel";
  const std::string port = std::to_string(kControlServerPort);
  if (IsPortTaken(kControlServerPort)) {
    return "the plug-in has no panel: port " + port + " on 127.0.0.1 is taken by another program (another "
           "openio-host, or an editor with this plug-in?); end that program and try again";
  }
  return "the plug-in's control server did not start on port " + port + " (see its log), so it has no panel";
}

int Run(const HostOptions& options) {
  std::string error;
  std::unique_ptr<TemporaryHome> home = CreateHomeUp(options.homeQ, &error);
  if (!home) {
    PrintError(error);
    return kExitFailure;
  }
  std::unique_ptr<PluginBundle> bundle = CreatePluginBundleUp(options.bundlePath, &error);
  if (!bundle) {
    PrintError(error);
    return kExitFailure;
  }
  std::unique_ptr<EditorSession> session;
  std::unique_ptr<Player> player;
  int exitCode = 0;
  try {
    session = CreateEditorSessionUp(bundle->EntryPoints(), options.format, options.pixelFormat);
    // Streaming starts only from the panel. Without this plug-in's own server there is none: the
    // run would play for nothing, and the panel at the usual address would be another program's.
    const std::optional<int> portQ = ReportedControlServerPortQ();
    if (!portQ || *portQ <= 0) {
      PrintError(DescribeMissingControlServer(portQ));
      exitCode = kExitFailure;
    } else {
      if (!HasInProcessPanels(sEditorVersion)) session->OpenControlPanel();
      const ChosenFormat& format = session->Format();
      PrintLine("playing " + std::to_string(format.width) + "x" + std::to_string(format.height) + " " +
                options.format.text + " to the plug-in; its panel: http://127.0.0.1:" + std::to_string(*portQ) +
                "/panel/");
      player = CreatePlayerUp(session.get(), PlayerOptions{options.seconds, options.pauseEverySeconds});
      std::unique_ptr<ProjectWindow> window;
      if (options.opensWindow) {
        window = CreateProjectWindowUp([&player] { return player->FramesSent(); },
                                       [] { sStopRequested.store(true); }, &error);
        if (!window) PrintError("no project window: " + error);
      }
      player->Run(sStopRequested, [&] {
        PrintLine("frames " + std::to_string(player->FramesSent()) + " underruns " +
                  std::to_string(session->UnderrunCount()) + " streaming " + ReportedStreamingStatusText());
      });
    }
  } catch (const DeviceError& deviceError) {
    PrintError(std::string("the device failed: ") + deviceError.what());
    exitCode = kExitFailure;
  }
  if (session) {
    try {
      if (!session->ShutDown()) {
        PrintError("the plug-in cannot be unloaded: some of its objects are still alive");
        exitCode = kExitFailure;
      }
    } catch (const DeviceError& deviceError) {
      PrintError(std::string("the shut-down failed: ") + deviceError.what());
      exitCode = kExitFailure;
    }
    for (const std::string& text : session->ErrorLogTexts()) PrintError("the device logged: " + text);
    const int64_t framesSent = player ? player->FramesSent() : 0;
    PrintLine("done frames " + std::to_string(framesSent) + " underruns " + std::to_string(session->UnderrunCount()));
  }
  player.reset();
  session.reset();
  bundle.reset();
  return exitCode;
}

}  // namespace

// The editor's version as the plug-in reads it from the running program.
extern "C" __attribute__((visibility("default"))) const char* OpenIOHost_GetEditorVersion() {
  return sEditorVersion.c_str();
}

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto parsed = ParseHostOptions(arguments, TAMSEL_DEFAULT_BUNDLE_DIR);
  if (const auto* optionsError = std::get_if<OptionsError>(&parsed)) {
    PrintError(optionsError->message + " (see --help)");
    return kExitUsage;
  }
  const HostOptions& options = std::get<HostOptions>(parsed);
  if (options.showsHelp) {
    std::fputs(MakeUsageText(TAMSEL_DEFAULT_BUNDLE_DIR).c_str(), stdout);
    return 0;
  }
  if (options.editorVersionQ) sEditorVersion = *options.editorVersionQ;
  InstallStopSignalHandlers();
  // The plug-in's HTTP clients use libcurl, whose global set-up belongs to the program, before any
  // thread runs.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int exitCode = Run(options);
  curl_global_cleanup();
  return exitCode;
}
