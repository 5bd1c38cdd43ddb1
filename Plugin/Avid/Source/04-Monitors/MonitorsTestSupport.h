// Helpers that the monitoring tests share.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Tamsel::Testing {

// Runs `argv` (argv[0] looked up on PATH) with `extraEnvironment` ("NAME=value") added to ours and
// waits for it; its output is dropped. Returns whether it ran and exited with status 0.
bool RunTool(const std::vector<std::string>& argv,
             const std::vector<std::string>& extraEnvironment = {});

// As RunTool, returning the tool's standard output; none when it did not exit with status 0.
std::optional<std::string> RunToolForOutputQ(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& extraEnvironment = {});

// `xrandr` with `args` on the X display `display` (":N"). Switching the last output off makes
// xrandr fail once the change is made (it then asks for a screen of 0x0), so the status says
// nothing: tests watch the result instead.
void RunXrandr(const std::string& display, const std::vector<std::string>& args);

// A PulseAudio daemon of the test's own, with its runtime folder, its socket and a null sink named
// "tamsel_null" (the default sink), stopped by its process id when destroyed, and by the kernel
// when the test process ends without destroying it (a sanitizer's abort). Its defaults are kept:
// it only runs without a startup script (-n), loading the two modules.
class PulseAudioServer {
 public:
  PulseAudioServer();
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  static bool IsAvailable();
  bool IsRunning() const { return _isRunning; }
  // "unix:/tmp/…/native", for the code under test and for pactl.
  const std::string& Address() const { return _address; }
  // pactl with `args` against this server; its output, none when it failed.
  std::optional<std::string> PactlQ(const std::vector<std::string>& args) const;
  // Adds a null sink; returns the module's index for UnloadModule ("" when it failed).
  std::string LoadNullSink(const std::string& sinkName, const std::string& description,
                           const std::string& bus = "");
  bool UnloadModule(const std::string& moduleIndex);
  bool SetDefaultSink(const std::string& sinkName);
  void Stop();

 private:
  std::string _folder;
  std::string _address;
  int _pid = -1;
  bool _isRunning = false;
};

}  // namespace Tamsel::Testing
