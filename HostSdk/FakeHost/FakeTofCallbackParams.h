// The editor's time-of-frame parameters object.
#pragma once

#include <mutex>

#include "FakeHost/FakeObject.h"
#include "HWSDK/INotifyParams_TOFCallback.h"

namespace Tamsel::FakeHost {

class FakeTofCallbackParams final : public FakeObject, public HWSDK::INotifyParams_TOFCallback {
 public:
  // Before the first Fill these are zeros and false. Fill assigns them by position, so the member
  // order must match its brace list.
  struct Values {
    int64_t time = 0;
    int64_t tofCount = 0;
    bool isOnTime = false;
    bool isPlaying = false;

    // Defaulted, so a member added later is compared as well.
    friend bool operator==(const Values&, const Values&) = default;
  };

  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  ACFRESULT Fill(int64_t time, int64_t tofCount, bool isOnTime, bool isPlaying) override;
  ACFRESULT GetValues(int64_t* outTime, int64_t* outTofCount, bool* outIsOnTime, bool* outIsPlaying) override;

  Values LastValues() const;
  int64_t FillCount() const;

 private:
  // Guards _values and _fillCount; mutable because the const readers lock it too.
  mutable std::mutex _mutex;
  Values _values;
  int64_t _fillCount = 0;
};

}  // namespace Tamsel::FakeHost
