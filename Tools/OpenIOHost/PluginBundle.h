// The plug-in bundle as the editor loads it: its shared library opened with dlopen and its six
// entry points looked up.
#pragma once

#include <memory>
#include <string>

#include "ACF/ACFPluginExports.h"

namespace Tamsel::OpenIOHost {

struct PluginEntryPoints {
  ACFRegisterPluginFunction registerPlugin = nullptr;
  ACFRegisterComponentFunction registerComponent = nullptr;
  ACFGetClassFactoryFunction getClassFactory = nullptr;
  ACFCanUnloadNowFunction canUnloadNow = nullptr;
  ACFStartupFunction startup = nullptr;
  ACFShutdownFunction shutdown = nullptr;
};

class PluginBundle {
 public:
  virtual ~PluginBundle() = default;  // unloads the library
  virtual const PluginEntryPoints& EntryPoints() const = 0;
};

// The library "Contents/Linux/OpenIO_Tamsel.so" of the bundle folder; null with `*error` set
// when it cannot be loaded or lacks an entry point.
std::unique_ptr<PluginBundle> CreatePluginBundleUp(const std::string& bundlePath, std::string* error);

}  // namespace Tamsel::OpenIOHost
