// Helpers that the monitoring tests share.
#pragma once

#include <string>
#include <vector>

namespace Tamsel::Testing {

// Runs `argv` (argv[0] looked up on PATH) with `extraEnvironment` ("NAME=value") added to ours and
// waits for it; its output is dropped. Returns whether it ran and exited with status 0.
bool RunTool(const std::vector<std::string>& argv,
             const std::vector<std::string>& extraEnvironment = {});

// `xrandr` with `args` on the X display `display` (":N"). Switching the last output off makes
// xrandr fail once the change is made (it then asks for a screen of 0x0), so the status says
// nothing: tests watch the result instead.
void RunXrandr(const std::string& display, const std::vector<std::string>& args);

}  // namespace Tamsel::Testing
