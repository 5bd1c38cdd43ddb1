// The editor's cursor over the device's audio sample rates: the one rate, 48 kHz.
#pragma once

#include <atomic>
#include <cstdint>

#include "HWSDK/IAudio_SampleRateEnumerator.h"

namespace Tamsel::Avid {

class AudioSampleRateEnumerator final : public HWSDK::IAudio_SampleRateEnumerator {
 public:
  // Holds one reference, the creator's.
  AudioSampleRateEnumerator() = default;

  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  ACFRESULT GetSampleRateCount(uint32_t* outCount) override;
  // Clock48000 once; past it ACF_E_UNEXPECTED, so that an editor reading until a failure stops.
  // A null out pointer sets the cursor back to the first rate.
  ACFRESULT NextSampleRate(HWSDK::AudioSampleRate* outSampleRate) override;

 private:
  virtual ~AudioSampleRateEnumerator() = default;

  std::atomic<int32_t> _refCount{1};
  int64_t _cursor = 0;
};

}  // namespace Tamsel::Avid
