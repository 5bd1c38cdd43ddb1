// The editor's cursor over the audio sample rates the device offers.
#pragma once

#include "ACF/IACFUnknown.h"
#include "HWSDK/HWSDKTypes.h"

inline constexpr acfUID IID_IAudio_SampleRateEnumerator = MakeAcfUID("8a161655-4280-41aa-946c-a8fe29cc9175");

namespace HWSDK {

class IAudio_SampleRateEnumerator : public IACFUnknown {
 public:
  virtual ACFRESULT GetSampleRateCount(uint32_t* outCount) = 0;
  virtual ACFRESULT NextSampleRate(AudioSampleRate* outSampleRate) = 0;

 protected:
  ~IAudio_SampleRateEnumerator() = default;
};

}  // namespace HWSDK
