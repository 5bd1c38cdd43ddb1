// The device's four stream slots, one per HWSDK::StreamType. Only video and audio are ever
// registered; the operations that take a type refuse the others.
//
// Per stream: RegisterToStart -> MarkAsStarted (running) -> RegisterToStop -> MarkAsStopped.
// Registration neither looks at nor changes whether the stream runs.
#pragma once

#include <array>

#include "08-HostHandler-Avid/StreamConfiguration-Avid.h"
#include "ACF/ACFTypes.h"
#include "HWSDK/HWSDKTypes.h"

namespace Tamsel::Avid {

class StreamConfigurations {
 public:
  static bool IsValidStreamType(HWSDK::StreamType streamType);
  static bool IsValidStreamMode(HWSDK::StreamMode streamMode);

  // ACF_E_INVALIDARG (through the editor's error log) for a type or mode that is not valid.
  ACFRESULT RegisterToStart(HWSDK::StreamType streamType, HWSDK::StreamMode streamMode);
  ACFRESULT MarkAsStarted(HWSDK::StreamType streamType);
  ACFRESULT RegisterToStop(HWSDK::StreamType streamType);
  ACFRESULT MarkAsStopped(HWSDK::StreamType streamType);

  // A type that is not valid fails a check.
  bool IsStopped(HWSDK::StreamType streamType) const;
  bool IsRegisteredToStart(HWSDK::StreamType streamType) const;
  bool IsRegisteredToStop(HWSDK::StreamType streamType) const;
  HWSDK::StreamMode GetStreamMode(HWSDK::StreamType streamType) const;

 private:
  const StreamConfiguration& At(HWSDK::StreamType streamType) const;
  StreamConfiguration& At(HWSDK::StreamType streamType);

  std::array<StreamConfiguration, 4> _configurations{};
};

}  // namespace Tamsel::Avid
