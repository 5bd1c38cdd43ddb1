/*
 * Answers the host as the plug-in's single component and hands out its interfaces through
 * InternalQueryInterface. InitializeInstance keeps the host and its component factory; Construct
 * then uses that factory to make a container and registers one hardware instance in it, and the
 * enumeration methods forward to that container. GetHwControl acquires a control for the selected
 * instance when none is held and shares it until Disconnect or destruction. The delegate hears of
 * the device control when it is acquired and again when it is dropped.
 */
#include "08-HostHandler-Avid/Component-Avid.h"

#include <atomic>
#include <cstring>

#include "01-Base1/Check.h"
#include "01-Base1/DebugLog.h"
#include "08-HostHandler-Avid/HostCall-Avid.h"
#include "HWcommon/IHw_InstanceAddition.h"

namespace Tamsel::Avid {

namespace {

// The one live component. Written only by its constructor and destructor.
std::atomic<Component*> sInstanceQ{nullptr};

// Takes a typed pointer because each base interface can sit at its own address in the object:
// callers cast to the exact face before it becomes a void pointer. The AddRef is the reference the
// receiver must release.
template <typename Face>
ACFRESULT AnswerFace(Face* face, void** outInterface) {
  face->AddRef();
  *outInterface = face;
  return ACF_OK;
}

// A null name matches nothing, not even another null, so an instance without names fails the
// comparison in GetHwControl.
bool AreNamesEqual(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

}  // namespace

ACFRESULT Component::ACFCreate(IACFUnknown* unknownHost, IACFUnknown* outerUnknown, const acfUID& iid,
                               void** outInterface) {
  return CACFUnknown::CreateInstance<Component>(unknownHost, outerUnknown, iid, outInterface);
}

// For callers that need a component to exist; GetSingletonInstanceQ answers null instead, before
// construction and from the start of destruction.
Component* Component::GetSingletonInstance() {
  Component* instance = sInstanceQ.load();
  Check(instance);
  return instance;
}

Component* Component::GetSingletonInstanceQ() { return sInstanceQ.load(); }

Component::Component(IACFUnknown* outerUnknown) : CACFUnknown(outerUnknown) {
  Component* expected = nullptr;
  // The exchange succeeds only while the pointer is null, so a second component alive at the same
  // time trips the Check.
  Check(sInstanceQ.compare_exchange_strong(expected, this));
}

Component::~Component() {
  // Cleared first, so that GetSingletonInstanceQ no longer gives out a component that is being
  // taken apart.
  sInstanceQ.store(nullptr);
  DisconnectDeviceControl();
  _deviceControl = nullptr;
  _hwControl = nullptr;
  _hwInstanceContainer = nullptr;
  _errLog = nullptr;
  // The container came from this factory and the factory from the host, so each is released before
  // the object it was obtained from.
  _componentFactory = nullptr;
  _unknownHost = nullptr;
}

// Passes on no device control that is already held: a delegate set after GetHwControl acquired one
// hears only of the next change.
void Component::SetDelegateQ(ComponentDelegate* delegateQ) { _delegate.Set(delegateQ); }

ACFRESULT Component::InitializeInstance(IACFUnknown* unknownHost) {
  return GuardHostCall("Tamsel::Avid::Component::InitializeInstance", [&] {
    if (unknownHost == nullptr) return ACF_E_INVALIDARG;
    _unknownHost = unknownHost;
    // Construct creates the container through this factory, so this query must have succeeded
    // before Construct runs.
    return _unknownHost->QueryInterface(IID_IACFComponentFactory, _componentFactory.outVoidArg());
  });
}

ACFRESULT Component::InternalQueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  if (iid == IID_IACFSingleton) return AnswerFace(static_cast<IACFSingleton*>(this), outInterface);
  if (iid == IID_IHw_InstanceEnumeration) {
    return AnswerFace(static_cast<HWcommon::IHw_InstanceEnumeration*>(this), outInterface);
  }
  if (iid == IID_IPlugin_Setup) return AnswerFace(static_cast<HWSDK::IPlugin_Setup*>(this), outInterface);
  return CACFUnknown::InternalQueryInterface(iid, outInterface);
}

// ---- IACFSingleton ----

int32_t Component::GetStatus() { return _status; }

// Init and Term only record a state for GetStatus; the references are released by Disconnect and
// the destructor.
ACFRESULT Component::Init() {
  _status = 2;
  return ACF_OK;
}

ACFRESULT Component::Term() {
  _status = 4;
  return ACF_OK;
}

// ---- HWSDK::IPlugin_Setup ----

ACFRESULT Component::Construct(HWSDK::IErrLog* errLog) {
  return GuardHostCall("Tamsel::Avid::Component::Construct", [&] {
    if (errLog == nullptr) return ACF_E_POINTER;
    _errLog = errLog;
    ACFRESULT result = InitializeErrorHelper(errLog);
    if (ACFFAILED(result)) return result;

    // A container that already holds our instance is kept: a new one made by a second Construct
    // would not hold it, and the instance is registered only once.
    if (_hwInstanceContainer.isNull()) {
      // The container stays in the member even when the registration below fails, so the next
      // Construct skips this step and tries the registration again on the same container.
      result = _componentFactory->CreateInstance(ACFCompID_HwInstanceContainer, nullptr, IID_IHw_InstanceEnumeration,
                                                 _hwInstanceContainer.outVoidArg());
      if (ACFFAILED(result)) return TAMSEL_PLUGIN_LOG_ERR(result, "Error Code: result");
    }
    result = EnumerateAttachedHardware();
    if (ACFFAILED(result)) return TAMSEL_PLUGIN_LOG_ERR(result, "Error Code: result");
    return ACF_OK;
  });
}

// Registers the instance once per component. Only a registration that succeeded counts, so a
// failed one is tried again by the next Construct.
ACFRESULT Component::EnumerateAttachedHardware() {
  if (_hardwareEnumerated) return ACF_OK;
  ACFPtr<HWcommon::IHw_InstanceAddition> addition;
  ACFRESULT result = _hwInstanceContainer->QueryInterface(IID_IHw_InstanceAddition, addition.outVoidArg());
  if (ACFFAILED(result)) return result;
  result = addition->AddHwInstance(kFamilyName, kModelName, kFileName, 0, ACFCompID_OpenIO_Tamsel_Component);
  if (ACFFAILED(result)) return TAMSEL_PLUGIN_LOG_ERR(result, "Error Code: result");
  _hardwareEnumerated = true;
  return ACF_OK;
}

ACFRESULT Component::GetHwControl(HWSDK::IHw_Control** outControl) {
  return GuardHostCall("Tamsel::Avid::Component::GetHwControl", [&] {
    if (outControl == nullptr) return ACF_E_POINTER;

    // The result of the call is not needed: the pointer stays null when there is no container yet,
    // and the null check covers that case together with an empty selection.
    ACFPtr<HWcommon::IHw_Instance> selectedInstance;
    GetSelectedHwInstance(selectedInstance.outArg());
    if (selectedInstance.isNull()) {
      DebugLog("Tamsel::Avid::Component::GetHwControl: Error: No selected hw instance");
      return TAMSEL_PLUGIN_LOG_ERR(ACF_E_POINTER, "Can't get Hw Control because there is no Selected HwInstance.");
    }

    if (_hwControl.isNull()) {
      // Held locally until both checks below have passed, so a failed attempt leaves
      // _deviceControl as it was.
      ACFPtr<DeviceControl> deviceControl;
      ACFRESULT result = DeviceControl::AcquireDeviceControl(selectedInstance.get(), _errLog.get(), _unknownHost.get(),
                                                             _hwControl.outArg(), deviceControl.outArg());
      if (ACFFAILED(result)) {
        DebugLog("Tamsel::Avid::Component::GetHwControl: Error: Could not acquire device control (1)");
        return TAMSEL_PLUGIN_LOG_ERR(result, "Error Code: result");
      }
      // A success code with no control counts as a failure too, since the code below dereferences
      // _hwControl.
      if (_hwControl.isNull()) {
        DebugLog("Tamsel::Avid::Component::GetHwControl: Error: Could not acquire device control (2)");
        return TAMSEL_PLUGIN_LOG_ERR(ACF_E_POINTER, "Error Code: ACF_E_POINTER");
      }
      _deviceControl = std::move(deviceControl);
      _delegate.Call([&](ComponentDelegate& delegate) { delegate.Component_SetDeviceControlQ(_deviceControl.get()); });
    }

    // The held control may date from an earlier selection. If A was selected when it was acquired
    // and B, with another model name, is selected now, the call ends in ACF_E_UNEXPECTED. The
    // control for A stays held, so B gets one only after Disconnect. Instances with equal family
    // and model names pass as the same.
    ACFPtr<HWcommon::IHw_Instance> controlInstance;
    ACFRESULT result = _hwControl->GetHwInstance(controlInstance.outArg());
    if (ACFFAILED(result)) return result;

    if (!AreNamesEqual(selectedInstance->GetFamilyName(), controlInstance->GetFamilyName()) ||
        !AreNamesEqual(selectedInstance->GetModelName(), controlInstance->GetModelName())) {
      DebugLog("Tamsel::Avid::Component::GetHwControl: Error: Family/model names don't match");
      return TAMSEL_PLUGIN_LOG_ERR(ACF_E_UNEXPECTED, "Error Code: ACF_E_UNEXPECTED");
    }
    return AnswerFace(_hwControl.get(), reinterpret_cast<void**>(outControl));
  });
}

ACFRESULT Component::Disconnect() {
  return GuardHostCall("Tamsel::Avid::Component::Disconnect", [&] {
    DisconnectDeviceControl();
    return ACF_OK;
  });
}

void Component::DisconnectDeviceControl() {
  // Makes repeated calls harmless: Disconnect followed by the destructor tells the delegate only
  // once.
  if (_hwControl.isNull()) return;
  // The host may still hold references from GetHwControl, so the device control can outlive ours;
  // its delegate is cleared while we can still reach it.
  if (!_deviceControl.isNull()) _deviceControl->SetDelegateQ(nullptr);
  _deviceControl = nullptr;
  _hwControl = nullptr;
  // Comes after both members are null, so a delegate that calls back into the component finds no
  // control held.
  _delegate.Call([](ComponentDelegate& delegate) { delegate.Component_SetDeviceControlQ(nullptr); });
}

// ---- HWcommon::IHw_InstanceEnumeration ----

ACFRESULT Component::GetNumHwInstances(uint32_t* outCount) {
  return GuardHostCall("Tamsel::Avid::Component::GetNumHwInstances", [&] {
    // Until Construct has made the container, this and the other enumeration methods answer
    // ACF_E_POINTER; afterwards the container's own result is passed on unchanged.
    if (_hwInstanceContainer.isNull()) return ACF_E_POINTER;
    return _hwInstanceContainer->GetNumHwInstances(outCount);
  });
}

ACFRESULT Component::GetHwInstance(uint32_t index, HWcommon::IHw_Instance** outInstance) {
  return GuardHostCall("Tamsel::Avid::Component::GetHwInstance", [&] {
    if (_hwInstanceContainer.isNull()) return ACF_E_POINTER;
    return _hwInstanceContainer->GetHwInstance(index, outInstance);
  });
}

ACFRESULT Component::SelectHwInstance(HWcommon::IHw_Instance* instance) {
  return GuardHostCall("Tamsel::Avid::Component::SelectHwInstance", [&] {
    if (_hwInstanceContainer.isNull()) return ACF_E_POINTER;
    return _hwInstanceContainer->SelectHwInstance(instance);
  });
}

ACFRESULT Component::GetSelectedHwInstance(HWcommon::IHw_Instance** outInstance) {
  return GuardHostCall("Tamsel::Avid::Component::GetSelectedHwInstance", [&] {
    if (_hwInstanceContainer.isNull()) return ACF_E_POINTER;
    return _hwInstanceContainer->GetSelectedHwInstance(outInstance);
  });
}

ACFRESULT Component::IsHwInstanceSelected(HWcommon::IHw_Instance* instance, bool* outSelected) {
  return GuardHostCall("Tamsel::Avid::Component::IsHwInstanceSelected", [&] {
    if (_hwInstanceContainer.isNull()) return ACF_E_POINTER;
    return _hwInstanceContainer->IsHwInstanceSelected(instance, outSelected);
  });
}

}  // namespace Tamsel::Avid
