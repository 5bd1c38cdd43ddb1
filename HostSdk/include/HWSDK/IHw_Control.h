// The device's control face: notifications, stream configuration, synchronised start and stop.
//
// A playback runs: ConfigureStream (video, then audio) → RegisterStreamForSyncStart for each →
// SyncStartRegisteredStreams → … → RegisterStreamForStop for each → StopRegisteredStreams.
#pragma once

#include "ACF/IACFString.h"
#include "HWSDK/HWSDKTypes.h"
#include "HWSDK/IHWSDKNotification.h"
#include "HWSDK/IHw_Capabilities.h"
#include "HWcommon/IHw_Instance.h"

inline constexpr acfUID IID_IHw_Control = MakeAcfUID("aa503185-2e22-4eb7-952b-1a198e4f18a2");

namespace HWSDK {

class IHw_Control : public IACFUnknown {
 public:
  // The sink for the device's notifications; null takes it away.
  virtual ACFRESULT SetNotificationCallback(IHWSDKNotification* notification) = 0;
  // The hardware instance this control serves.
  virtual ACFRESULT GetHwInstance(HWcommon::IHw_Instance** outInstance) = 0;
  virtual ACFRESULT GetHardwareCapabilities(IHw_Capabilities** outCapabilities) = 0;
  // The user asked for the device's settings; the two values are the editor's and carry no meaning
  // for the device.
  virtual ACFRESULT OpenYourControlPanel(int64_t value1, int64_t value2) = 0;
  virtual ACFRESULT ConfigureStream(StreamType streamType, StreamMode streamMode) = 0;
  virtual ACFRESULT RegisterStreamForSyncStart(StreamType streamType, StreamMode streamMode) = 0;
  // Starts the registered streams together at a frame no earlier than `requestedStartFrame`;
  // the frame chosen goes to `*outStartFrame`.
  virtual ACFRESULT SyncStartRegisteredStreams(uint64_t requestedStartFrame, uint64_t* outStartFrame) = 0;
  virtual ACFRESULT RegisterStreamForStop(StreamType streamType) = 0;
  virtual ACFRESULT StopRegisteredStreams() = 0;
  // The name of the reference the device is locked to; a new string for the caller.
  virtual ACFRESULT LockedToName(IACFString** outName) = 0;
  virtual ACFRESULT GetStartDelayInFrames(uint32_t* outFrames) = 0;
  virtual ACFRESULT Reset(ResetType resetType, ResetStatus* outStatus) = 0;

 protected:
  ~IHw_Control() = default;
};

}  // namespace HWSDK
