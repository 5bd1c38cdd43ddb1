// The state of one of the device's streams between configuration, synchronised start and stop.
#pragma once

#include "HWSDK/HWSDKTypes.h"

namespace Tamsel::Avid {

struct StreamConfiguration {
  bool _running = false;
  bool _registeredToStart = false;
  bool _registeredToStop = false;
  HWSDK::StreamMode _streamMode = HWSDK::StreamMode::None;

  // The mode the stream was registered with; only meaningful while it is registered or running.
  HWSDK::StreamMode GetStreamMode() const;
};

}  // namespace Tamsel::Avid
