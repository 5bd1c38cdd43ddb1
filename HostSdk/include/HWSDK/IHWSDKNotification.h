// The editor's notification sink, handed to the device with IHw_Control::SetNotificationCallback.
#pragma once

#include "ACF/IACFUnknown.h"

inline constexpr acfUID IID_IHWSDKNotification = MakeAcfUID("c4733635-7d6f-4e1b-b56f-496be67964e9");

namespace HWSDK {

class INotifyParams_TOFCallback;

// Sent on every tick of the device's clock, with the time-of-frame parameters.
inline constexpr int32_t kNotificationCode_TimeOfFrame = 0x3000;
// Sent, in this order and without parameters, when video is configured for playback.
inline constexpr int32_t kNotificationCode_VideoConfigurationBegin = 0x3001;
inline constexpr int32_t kNotificationCode_VideoConfigurationEnd = 0x3004;

class IHWSDKNotification : public IACFUnknown {
 public:
  // `reserved` is 0; `params` is null for codes that carry none.
  virtual ACFRESULT Notify(int32_t code, int32_t reserved, INotifyParams_TOFCallback* params) = 0;

 protected:
  ~IHWSDKNotification() = default;
};

}  // namespace HWSDK
