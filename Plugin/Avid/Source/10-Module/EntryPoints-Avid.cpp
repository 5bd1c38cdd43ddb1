// The bundle's six exported entry points: the editor's framework learns from them what the bundle
// holds, starts it, asks whether it may unload it and shuts it down. No exception leaves them: a
// thrown ACFRESULT becomes the result, anything else ACF_E_UNEXPECTED.
#include <glib.h>

#include <memory>
#include <string>
#include <string_view>

#include "01-Base1/Check.h"
#include "01-Base1/MainQueue.h"
#include "08-HostHandler-Avid/HostCall-Avid.h"
#include "08-HostHandler-Avid/ProductIds-Avid.h"
#include "10-Module/Module.h"
#include "ACF/ACFPluginExports.h"
#include "ACF/ACFPtr.h"
#include "ACF/CACFUnknown.h"
#include "ACF/ErrorHelper.h"
#include "ACF/IACFComponentFactory.h"
#include "ACF/IACFSingletonManager.h"
#include "BuildSettings.h"

namespace Tamsel {
namespace {

constexpr int32_t kPluginVersionMajor = 2;
constexpr int32_t kPluginVersionMinor = 0;
// The two values the framework defines for a plug-in of this kind.
constexpr int32_t kPluginKind = 1;
constexpr int32_t kPluginFlags = 1;

constexpr const wchar_t* kVendorName = L"Tamsel";
constexpr const wchar_t* kPluginDescription = L"Tamsel Open I/O Plugin";
constexpr const wchar_t* kComponentImplementationKind = L"SimpleSingletonWithoutFactory";

// The main queue is declared first so that, should the editor unload the bundle without
// ACFShutdown, the hub (whose components post to the queue) is destroyed before it.
std::unique_ptr<MainQueue> sMainQueueQ;
std::unique_ptr<Module> sModuleQ;

// A build setting (UTF-8) as the framework's 32-bit wide text.
std::wstring MakeWideString(std::string_view utf8) {
  glong length = 0;
  gunichar* characters = g_utf8_to_ucs4(utf8.data(), static_cast<glong>(utf8.size()), nullptr, &length, nullptr);
  Check(characters != nullptr);
  std::wstring text(characters, characters + length);
  g_free(characters);
  return text;
}

// The definition `componentId`, made through the editor's component factory as the face `iid`.
template <typename Definition>
ACFPtr<Definition> CreateDefinition(IACFUnknown* unknownHost, const acfUID& componentId, const acfUID& iid) {
  ACFPtr<IACFComponentFactory> factory;
  ACFRESULT result = unknownHost->QueryInterface(IID_IACFComponentFactory, factory.outVoidArg());
  Check(ACFSUCCEEDED(result));
  ACFPtr<Definition> definition;
  result = factory->CreateInstance(componentId, nullptr, iid, definition.outVoidArg());
  Check(ACFSUCCEEDED(result));
  if (definition.isNull()) throw ACF_E_POINTER;
  return definition;
}

}  // namespace
}  // namespace Tamsel

using Tamsel::Avid::GuardHostCall;

ACFRESULT ACFRegisterPlugin(IACFUnknown* unknownHost, IACFPluginDefinition** outDefinition) {
  return GuardHostCall("ACFRegisterPlugin", [&] {
    if (unknownHost == nullptr || outDefinition == nullptr) return ACF_E_POINTER;
    *outDefinition = nullptr;
    ACFPtr<IACFPluginDefinition> definition = Tamsel::CreateDefinition<IACFPluginDefinition>(
        unknownHost, ACFCompID_PluginDefinition, IID_IACFPluginDefinition);
    std::wstring companyName = Tamsel::MakeWideString(Tamsel::BuildSettings::kCompanyName);
    ACFRESULT result = definition->InitializePlugin(
        Tamsel::MID_OpenIO_Tamsel, Tamsel::kPluginVersionMajor, Tamsel::kPluginVersionMinor, Tamsel::kVendorName,
        Tamsel::ACFVendorID_OpenIO_Tamsel, companyName.c_str(), Tamsel::kPluginKind, Tamsel::kPluginFlags);
    Check(ACFSUCCEEDED(result));
    result = definition->DefineAttribute(ACFATTR_Definition_Description, ACFTypeID_UnicodeString,
                                         Tamsel::kPluginDescription, kACFAttributeLength_NulTerminated);
    Check(ACFSUCCEEDED(result));
    *outDefinition = definition.detach();
    return ACF_OK;
  });
}

ACFRESULT ACFRegisterComponent(IACFUnknown* unknownHost, uint32_t index, IACFComponentDefinition** outDefinition) {
  return GuardHostCall("ACFRegisterComponent", [&] {
    if (unknownHost == nullptr || outDefinition == nullptr) return ACF_E_POINTER;
    *outDefinition = nullptr;
    // The bundle has exactly one component.
    if (index != 0) return ACF_E_INVALIDARG;
    ACFPtr<IACFComponentDefinition> definition = Tamsel::CreateDefinition<IACFComponentDefinition>(
        unknownHost, ACFCompID_ComponentDefinition, IID_IACFComponentDefinition);
    ACFRESULT result = definition->InitializeComponent(
        Tamsel::ACFCompID_OpenIO_Tamsel_Component, ACFCompType_HWSDKPluginSetup, Tamsel::kPluginVersionMajor,
        Tamsel::kPluginVersionMinor, Tamsel::CLSID_OpenIO_Tamsel_Component, Tamsel::kComponentImplementationKind);
    Check(ACFSUCCEEDED(result));
    *outDefinition = definition.detach();
    return ACF_OK;
  });
}

ACFRESULT ACFGetClassFactory(IACFUnknown* unknownHost, const acfUID& /*classId*/, const acfUID& /*iid*/,
                             void** outInterface) {
  // The one component is a singleton that the plug-in registers itself: there is no class factory.
  if (outInterface != nullptr) *outInterface = nullptr;
  if (unknownHost == nullptr || outInterface == nullptr) return ACF_E_INVALIDARG;
  return ACF_CLASS_E_CLASSNOTAVAILABLE;
}

ACFRESULT ACFCanUnloadNow(IACFUnknown* unknownHost) {
  if (unknownHost == nullptr) return ACF_E_POINTER;
  return CACFUnknown::GetActiveObjectCount() == 0 ? ACF_OK : ACF_E_FAIL;
}

ACFRESULT ACFStartup(IACFUnknown* unknownHost) {
  return GuardHostCall("ACFStartup", [&] {
    if (unknownHost == nullptr) return ACF_E_INVALIDARG;
    ACFPtr<IACFSingletonManager> singletonManager;
    if (ACFFAILED(unknownHost->QueryInterface(IID_IACFSingletonManager, singletonManager.outVoidArg())) ||
        singletonManager.isNull()) {
      // A host without singletons cannot use the plug-in's component: nothing to start.
      return ACF_OK;
    }
    Check(!Tamsel::sModuleQ);
    Tamsel::sMainQueueQ = Tamsel::CreateMainQueueUp();
    try {
      Tamsel::sModuleQ = Tamsel::CreateModuleUp(unknownHost, singletonManager.get());
    } catch (...) {
      Tamsel::sMainQueueQ.reset();
      throw;
    }
    return ACF_OK;
  });
}

ACFRESULT ACFShutdown() {
  ReleaseErrorHelper();
  return GuardHostCall("ACFShutdown", [] {
    std::unique_ptr<Tamsel::Module> module = std::move(Tamsel::sModuleQ);
    module.reset();
    Tamsel::sMainQueueQ.reset();
    return ACF_OK;
  });
}
