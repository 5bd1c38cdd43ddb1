#include "08-HostHandler-Avid/AudioSampleRateEnumerator.h"

#include "08-HostHandler-Avid/HostCall-Avid.h"
#include "ACF/ACFInterlocked.h"

namespace Tamsel::Avid {

namespace {

constexpr int64_t kSampleRateCount = 1;

}  // namespace

ACFRESULT AudioSampleRateEnumerator::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  if (iid == IID_IAudio_SampleRateEnumerator) {
    AddRef();
    *outInterface = static_cast<HWSDK::IAudio_SampleRateEnumerator*>(this);
    return ACF_OK;
  }
  return ACF_E_NOINTERFACE;
}

uint32_t AudioSampleRateEnumerator::AddRef() { return static_cast<uint32_t>(ACFInterlockedIncrement(_refCount)); }

uint32_t AudioSampleRateEnumerator::Release() {
  int32_t refCount = ACFInterlockedDecrement(_refCount);
  if (refCount == 0) delete this;
  return static_cast<uint32_t>(refCount);
}

ACFRESULT AudioSampleRateEnumerator::GetSampleRateCount(uint32_t* outCount) {
  return GuardHostCall("Tamsel::Avid::AudioSampleRateEnumerator::GetSampleRateCount", [&] {
    if (outCount == nullptr) return ACF_E_POINTER;
    *outCount = static_cast<uint32_t>(kSampleRateCount);
    return ACF_OK;
  });
}

ACFRESULT AudioSampleRateEnumerator::NextSampleRate(HWSDK::AudioSampleRate* outSampleRate) {
  return GuardHostCall("Tamsel::Avid::AudioSampleRateEnumerator::NextSampleRate", [&] {
    if (outSampleRate == nullptr) {
      _cursor = 0;
      return ACF_OK;
    }
    if (_cursor >= kSampleRateCount) return ACF_E_UNEXPECTED;
    *outSampleRate = HWSDK::AudioSampleRate::Clock48000;
    ++_cursor;
    return ACF_OK;
  });
}

}  // namespace Tamsel::Avid
