// What a plug-in tells the framework about itself when it is registered (ACFRegisterPlugin).
#pragma once

#include "ACF/IACFUnknown.h"

static_assert(sizeof(wchar_t) == 4, "definition texts are 32-bit wide strings");

inline constexpr acfUID IID_IACFPluginDefinition = MakeAcfUID("83925a82-b4f5-4a57-9e2b-57399f30497b");
inline constexpr acfUID ACFCompID_PluginDefinition = MakeAcfUID("61ba89a8-d8b2-49b8-ab1d-f4463c69402a");
// Attribute of a definition: its human-readable description.
inline constexpr acfUID ACFATTR_Definition_Description = MakeAcfUID("7000e61f-3b66-47aa-a712-da8d72edabda");
// Type of an attribute value: a NUL-terminated wide (32-bit) string.
inline constexpr acfUID ACFTypeID_UnicodeString = MakeAcfUID("4afb5ba5-da26-43de-937b-d97a1bc54660");

// Passed for `valueLength` when the value is a NUL-terminated string.
inline constexpr int32_t kACFAttributeLength_NulTerminated = -1;

class IACFPluginDefinition : public IACFUnknown {
 public:
  // `moduleId` names the plug-in module, `vendorId` its vendor. The two last values are defined by
  // the framework; a plug-in of this kind passes 1 and 1.
  virtual ACFRESULT InitializePlugin(const acfUID& moduleId, int32_t versionMajor, int32_t versionMinor,
                                     const wchar_t* vendorName, const acfUID& vendorId,
                                     const wchar_t* companyName, int32_t pluginKind, int32_t pluginFlags) = 0;
  // Adds the attribute `attributeId` with a value of type `typeId`. `valueLength` is the value's
  // size in bytes, or kACFAttributeLength_NulTerminated for a NUL-terminated string.
  virtual ACFRESULT DefineAttribute(const acfUID& attributeId, const acfUID& typeId, const void* value,
                                    int32_t valueLength) = 0;

 protected:
  ~IACFPluginDefinition() = default;
};
