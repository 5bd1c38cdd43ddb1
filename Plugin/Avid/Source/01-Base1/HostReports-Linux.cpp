#include "01-Base1/HostReports-Linux.h"

#include <dlfcn.h>

namespace Tamsel {
namespace {

// The host's function of that name, looked up once: the program's own symbols do not change.
template <typename Function>
Function FindHostFunctionQ(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

}  // namespace

void ReportControlServerPortToHost(int portQz) {
  static const auto functionQ = FindHostFunctionQ<HostControlServerPortFunction>(kHostControlServerPortFunctionName);
  if (functionQ) functionQ(portQz);
}

void ReportStreamingStatusToHost(int streamingStatusInt) {
  static const auto functionQ = FindHostFunctionQ<HostStreamingStatusFunction>(kHostStreamingStatusFunctionName);
  if (functionQ) functionQ(streamingStatusInt);
}

}  // namespace Tamsel
