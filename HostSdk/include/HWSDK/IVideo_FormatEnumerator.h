// The editor's cursor over the video formats the device offers.
#pragma once

#include "HWSDK/IVideo_BasicFormat.h"

inline constexpr acfUID IID_IVideo_FormatEnumerator = MakeAcfUID("7799e220-4ff8-4641-9e5e-e2d517aa81d8");

namespace HWSDK {

class IVideo_FormatEnumerator : public IACFUnknown {
 public:
  virtual ACFRESULT GetFormatCount(uint32_t* outCount) = 0;
  // The format at the cursor, then the cursor moves on; a failure past the last one. A null out
  // pointer sets the cursor back to the first format.
  virtual ACFRESULT NextFormat(IVideo_BasicFormat** outFormat) = 0;

 protected:
  ~IVideo_FormatEnumerator() = default;
};

}  // namespace HWSDK
