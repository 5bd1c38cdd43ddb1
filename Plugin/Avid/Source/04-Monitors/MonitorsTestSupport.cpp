#include "04-Monitors/MonitorsTestSupport.h"

#include <glib.h>

namespace Tamsel::Testing {

bool RunTool(const std::vector<std::string>& argv,
             const std::vector<std::string>& extraEnvironment) {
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
  gboolean ran = g_spawn_sync(
      nullptr, args.data(), environment,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                               G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, nullptr, nullptr, &waitStatus, nullptr);
  g_strfreev(environment);
  return ran && g_spawn_check_wait_status(waitStatus, nullptr);
}

void RunXrandr(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xrandr", "-display", display};
  argv.insert(argv.end(), args.begin(), args.end());
  RunTool(argv);
}

}  // namespace Tamsel::Testing
