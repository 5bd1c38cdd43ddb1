/*
 * Offers the host a one-entry list of audio sample rates, read through a cursor that only
 * NextSampleRate moves.
 */
#include "08-HostHandler-Avid/AudioSampleRateEnumerator.h"

#include "08-HostHandler-Avid/HostCall-Avid.h"

namespace Tamsel::Avid {

namespace {

constexpr int64_t kSampleRateCount = 1;

}  // namespace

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
    // The cursor goes from 0 to 1 with the first read, so a second read fails here and leaves the
    // caller's value untouched.
    if (_cursor >= kSampleRateCount) return ACF_E_UNEXPECTED;
    *outSampleRate = HWSDK::AudioSampleRate::Clock48000;
    ++_cursor;
    return ACF_OK;
  });
}

}  // namespace Tamsel::Avid
