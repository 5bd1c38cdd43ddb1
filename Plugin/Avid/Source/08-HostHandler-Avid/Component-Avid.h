// The one ACF object through which the editor sees the plug-in as output hardware.
//
// A process-wide singleton, registered with the editor's singleton manager by the host handler.
// When the editor sets it up (Construct) it registers one pseudo-hardware instance with the
// editor's instance container; when the editor asks for hardware control it makes the device
// control for the selected instance and hands it to its delegate, the host handler.
#pragma once

#include <cstdint>

#include "08-HostHandler-Avid/DelegateGate-Avid.h"
#include "08-HostHandler-Avid/DeviceControl-Avid.h"
#include "08-HostHandler-Avid/ProductIds-Avid.h"
#include "ACF/ACFPtr.h"
#include "ACF/CACFUnknown.h"
#include "ACF/IACFComponentFactory.h"
#include "ACF/IACFSingleton.h"
#include "HWSDK/IErrLog.h"
#include "HWSDK/IHw_Control.h"
#include "HWSDK/IPlugin_Setup.h"
#include "HWcommon/IHw_InstanceEnumeration.h"

namespace Tamsel::Avid {

class ComponentDelegate {
 public:
  virtual ~ComponentDelegate() = default;

  // Null: there is no device control any more.
  virtual void Component_SetDeviceControlQ(DeviceControl* deviceControlQ) = 0;
};

class Component final : public CACFUnknown,
                        public IACFSingleton,
                        public HWSDK::IPlugin_Setup,
                        public HWcommon::IHw_InstanceEnumeration {
 public:
  // The instance this plug-in registers with the editor.
  static constexpr const char* kFamilyName = "TamselOpenIOFamily";
  static constexpr const char* kModelName = "Tamsel";
  static constexpr const char* kFileName = "OpenIO_Tamsel.acf";

  // The creation pattern of the framework: a new component's face `iid` in `*outInterface`.
  static ACFRESULT ACFCreate(IACFUnknown* unknownHost, IACFUnknown* outerUnknown, const acfUID& iid,
                             void** outInterface);
  // The live component; a failed check when there is none.
  static Component* GetSingletonInstance();
  // The live component, or null.
  static Component* GetSingletonInstanceQ();

  // Made only through ACFCreate; a failed check while another component lives.
  explicit Component(IACFUnknown* outerUnknown);

  // Null clears the delegate; that waits until no delegate call is in flight.
  void SetDelegateQ(ComponentDelegate* delegateQ);
  // The device control the editor acquired, or null.
  DeviceControl* GetDeviceControlQ() const { return _deviceControl.get(); }

  ACF_DECLARE_STANDARD_UNKNOWN()

  ACFRESULT InitializeInstance(IACFUnknown* unknownHost) override;
  ACFRESULT InternalQueryInterface(const acfUID& iid, void** outInterface) override;

  // IACFSingleton
  int32_t GetStatus() override;
  ACFRESULT Init() override;
  ACFRESULT Term() override;

  // HWSDK::IPlugin_Setup
  ACFRESULT Construct(HWSDK::IErrLog* errLog) override;
  ACFRESULT GetHwControl(HWSDK::IHw_Control** outControl) override;
  ACFRESULT Disconnect() override;

  // HWcommon::IHw_InstanceEnumeration: the editor's container, answered unchanged.
  ACFRESULT GetNumHwInstances(uint32_t* outCount) override;
  ACFRESULT GetHwInstance(uint32_t index, HWcommon::IHw_Instance** outInstance) override;
  ACFRESULT SelectHwInstance(HWcommon::IHw_Instance* instance) override;
  ACFRESULT GetSelectedHwInstance(HWcommon::IHw_Instance** outInstance) override;
  ACFRESULT IsHwInstanceSelected(HWcommon::IHw_Instance* instance, bool* outSelected) override;

 private:
  ~Component() override;

  ACFRESULT EnumerateAttachedHardware();
  void DisconnectDeviceControl();

  DelegateGate<ComponentDelegate> _delegate;
  ACFPtr<IACFUnknown> _unknownHost;
  ACFPtr<IACFComponentFactory> _componentFactory;
  int32_t _status = 0;
  ACFPtr<HWSDK::IErrLog> _errLog;
  ACFPtr<HWcommon::IHw_InstanceEnumeration> _hwInstanceContainer;
  bool _hardwareEnumerated = false;
  ACFPtr<HWSDK::IHw_Control> _hwControl;
  ACFPtr<DeviceControl> _deviceControl;
};

}  // namespace Tamsel::Avid
