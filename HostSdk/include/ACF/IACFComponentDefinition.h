// What a plug-in tells the framework about one of its components (ACFRegisterComponent).
#pragma once

#include "ACF/IACFUnknown.h"

static_assert(sizeof(wchar_t) == 4, "definition texts are 32-bit wide strings");

inline constexpr acfUID IID_IACFComponentDefinition = MakeAcfUID("118f4e6f-1cb6-4de6-8a47-2d961d4238c2");
inline constexpr acfUID ACFCompID_ComponentDefinition = MakeAcfUID("cfcef89a-510f-495c-9177-3e79f7b2d647");
// Component type of an Open I/O device's set-up component (HWSDK::IPlugin_Setup).
inline constexpr acfUID ACFCompType_HWSDKPluginSetup = MakeAcfUID("fbadf13f-2bf4-4e9c-9791-c9023062a557");

class IACFComponentDefinition : public IACFUnknown {
 public:
  // `implementationKind` says how the framework gets the component, e.g.
  // "SimpleSingletonWithoutFactory": a singleton the plug-in registers itself, with no class factory.
  virtual ACFRESULT InitializeComponent(const acfUID& componentId, const acfUID& componentType,
                                        int32_t versionMajor, int32_t versionMinor, const acfUID& classId,
                                        const wchar_t* implementationKind) = 0;

 protected:
  ~IACFComponentDefinition() = default;
};
