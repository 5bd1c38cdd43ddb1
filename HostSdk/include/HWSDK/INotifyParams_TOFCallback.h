// The parameters of a time-of-frame notification (kNotificationCode_TimeOfFrame). The device makes
// one with the host's factory and fills it before every such notification; the editor reads it
// while handling the notification.
#pragma once

#include "ACF/IACFUnknown.h"

inline constexpr acfUID IID_INotifyParams_TOFCallback = MakeAcfUID("39dc74df-afeb-4573-bc82-9678f341ca28");
inline constexpr acfUID ACFCompID_NotifyParams_TOFCallback = MakeAcfUID("2181aede-52ab-47fe-9218-7118bda6136f");

namespace HWSDK {

class INotifyParams_TOFCallback : public IACFUnknown {
 public:
  // `time` is the device timer's time reading; `tofCount` the new time-of-frame count;
  // `isOnTime` whether the editor's picture for the previous frame came in time; `isPlaying`
  // whether the editor's video stream runs.
  virtual ACFRESULT Fill(int64_t time, int64_t tofCount, bool isOnTime, bool isPlaying) = 0;
  // What the last Fill wrote (all zero and false before the first).
  virtual ACFRESULT GetValues(int64_t* outTime, int64_t* outTofCount, bool* outIsOnTime, bool* outIsPlaying) = 0;

 protected:
  ~INotifyParams_TOFCallback() = default;
};

}  // namespace HWSDK
