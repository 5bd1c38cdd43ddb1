// One audio output device as the plug-in knows it: a plain value, copied freely. The settings store
// its uid; the control page lists its name.
#pragma once

#include <cstdint>
#include <string>

namespace Tamsel {

struct AudioOutputDevice {
  std::string name;  // as the desktop shows it, UTF-8
  std::string uid;   // the device's persistent identifier, which the settings store
  uint32_t id = 0;   // the device's identifier for this session of the audio server
  uint32_t transportType = 0;
};

}  // namespace Tamsel
