/*
 * Keeps the four values of the latest Fill and counts the fills. One mutex covers both, so
 * GetValues and LastValues return values that came from a single Fill.
 */
#include "FakeHost/FakeTofCallbackParams.h"

namespace Tamsel::FakeHost {

ACFRESULT FakeTofCallbackParams::QueryInterface(const acfUID& iid, void** outInterface) {
  return AnswerQueryInterface(
      iid, outInterface,
      {{IID_IACFUnknown, static_cast<IACFUnknown*>(this)},
       {IID_INotifyParams_TOFCallback, static_cast<HWSDK::INotifyParams_TOFCallback*>(this)}});
}

ACFRESULT FakeTofCallbackParams::Fill(int64_t time, int64_t tofCount, bool isOnTime, bool isPlaying) {
  std::lock_guard lock(_mutex);
  _values = {time, tofCount, isOnTime, isPlaying};
  ++_fillCount;
  return ACF_OK;
}

// Each output is optional: a null pointer skips that value, and even four nulls answer ACF_OK.
ACFRESULT FakeTofCallbackParams::GetValues(int64_t* outTime, int64_t* outTofCount, bool* outIsOnTime,
                                           bool* outIsPlaying) {
  std::lock_guard lock(_mutex);
  if (outTime != nullptr) *outTime = _values.time;
  if (outTofCount != nullptr) *outTofCount = _values.tofCount;
  if (outIsOnTime != nullptr) *outIsOnTime = _values.isOnTime;
  if (outIsPlaying != nullptr) *outIsPlaying = _values.isPlaying;
  return ACF_OK;
}

FakeTofCallbackParams::Values FakeTofCallbackParams::LastValues() const {
  std::lock_guard lock(_mutex);
  return _values;
}

// Tells a Fill with zeros and false from no Fill at all, which LastValues alone can't.
int64_t FakeTofCallbackParams::FillCount() const {
  std::lock_guard lock(_mutex);
  return _fillCount;
}

}  // namespace Tamsel::FakeHost
