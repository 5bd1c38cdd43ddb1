#include "04-Monitors/MonitorsTestSupport.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Support/DesktopServices.h"

namespace Tamsel::Testing {
namespace {

// Runs `argv` to its end; its standard output goes to `outputQ` when given.
bool Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
           std::string* outputQ) {
  std::vector<gchar*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  gchar** environment = g_get_environ();
  for (const std::string& entry : extraEnvironment) {
    auto equals = entry.find('=');
    environment = g_environ_setenv(environment, entry.substr(0, equals).c_str(),
                                   entry.substr(equals + 1).c_str(), TRUE);
  }
  gint waitStatus = 0;
  gchar* output = nullptr;
  int flags = G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL;
  if (!outputQ) flags |= G_SPAWN_STDOUT_TO_DEV_NULL;
  gboolean ran = g_spawn_sync(nullptr, args.data(), environment, static_cast<GSpawnFlags>(flags),
                              nullptr, nullptr, outputQ ? &output : nullptr, nullptr, &waitStatus,
                              nullptr);
  g_strfreev(environment);
  if (output) {
    *outputQ = output;
    g_free(output);
  }
  return ran && g_spawn_check_wait_status(waitStatus, nullptr);
}

}  // namespace

bool RunTool(const std::vector<std::string>& argv,
             const std::vector<std::string>& extraEnvironment) {
  return Spawn(argv, extraEnvironment, nullptr);
}

std::optional<std::string> RunToolForOutputQ(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& extraEnvironment) {
  std::string output;
  if (!Spawn(argv, extraEnvironment, &output)) return std::nullopt;
  return output;
}

void RunXrandr(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xrandr", "-display", display};
  argv.insert(argv.end(), args.begin(), args.end());
  RunTool(argv);
}

bool PulseAudioServer::IsAvailable() {
  return IsToolAvailable("pulseaudio") && IsToolAvailable("pactl");
}

PulseAudioServer::PulseAudioServer() {
  gchar* folder = g_dir_make_tmp("tamsel-pulse-XXXXXX", nullptr);
  if (!folder) return;
  _folder = folder;
  g_free(folder);
  std::string runtimeFolder = _folder + "/run";
  g_mkdir(runtimeFolder.c_str(), 0700);
  std::string socket = _folder + "/native";
  _address = "unix:" + socket;
  std::vector<std::string> argv{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                                "--use-pid-file=no", "-L", "module-native-protocol-unix socket=" + socket,
                                "-L", "module-null-sink sink_name=tamsel_null"};
  std::vector<gchar*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<gchar*>(arg.c_str()));
  args.push_back(nullptr);
  // HOME and XDG_RUNTIME_DIR keep the daemon's cookie, state and lock out of the user's folders.
  gchar** environment = g_get_environ();
  environment = g_environ_setenv(environment, "HOME", _folder.c_str(), TRUE);
  environment = g_environ_setenv(environment, "XDG_RUNTIME_DIR", runtimeFolder.c_str(), TRUE);
  GPid pid = 0;
  bool isSpawned = g_spawn_async(
      nullptr, args.data(), environment,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, &pid, nullptr);
  g_strfreev(environment);
  if (!isSpawned) return;
  _pid = pid;
  _isRunning = WaitUntil([&] { return PactlQ({"info"}).has_value(); }, 20000);
}

PulseAudioServer::~PulseAudioServer() {
  Stop();
  if (!_folder.empty()) {
    std::error_code error;
    std::filesystem::remove_all(_folder, error);
  }
}

void PulseAudioServer::Stop() {
  _isRunning = false;
  if (_pid <= 0) return;
  ::kill(_pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  _pid = -1;
}

std::optional<std::string> PulseAudioServer::PactlQ(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl", "--server=" + _address};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToolForOutputQ(argv);
}

std::string PulseAudioServer::LoadNullSink(const std::string& sinkName,
                                           const std::string& description, const std::string& bus) {
  std::string properties = "sink_properties='device.description=\"" + description + "\"";
  if (!bus.empty()) properties += " device.bus=" + bus;
  properties += "'";
  std::optional<std::string> indexQ =
      PactlQ({"load-module", "module-null-sink", "sink_name=" + sinkName, properties});
  if (!indexQ) return "";
  std::string index = *indexQ;
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  return index;
}

bool PulseAudioServer::UnloadModule(const std::string& moduleIndex) {
  return PactlQ({"unload-module", moduleIndex}).has_value();
}

bool PulseAudioServer::SetDefaultSink(const std::string& sinkName) {
  return PactlQ({"set-default-sink", sinkName}).has_value();
}

}  // namespace Tamsel::Testing
