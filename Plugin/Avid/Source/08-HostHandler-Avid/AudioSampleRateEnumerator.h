// The editor's cursor over the device's audio sample rates: the one rate, 48 kHz.
#pragma once

#include <cstdint>

#include "08-HostHandler-Avid/SingleInterfaceObject-Avid.h"
#include "HWSDK/IAudio_SampleRateEnumerator.h"

namespace Tamsel::Avid {

class AudioSampleRateEnumerator final
    : public SingleInterfaceObject<HWSDK::IAudio_SampleRateEnumerator, IID_IAudio_SampleRateEnumerator> {
 public:
  // Holds one reference, the creator's.
  AudioSampleRateEnumerator() = default;

  ACFRESULT GetSampleRateCount(uint32_t* outCount) override;
  // Clock48000 once; past it ACF_E_UNEXPECTED, so that an editor reading until a failure stops.
  // A null out pointer sets the cursor back to the first rate.
  ACFRESULT NextSampleRate(HWSDK::AudioSampleRate* outSampleRate) override;

 private:
  ~AudioSampleRateEnumerator() override = default;

  int64_t _cursor = 0;
};

}  // namespace Tamsel::Avid
