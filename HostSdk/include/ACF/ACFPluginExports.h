// The six functions a plug-in bundle exports for the framework, with C linkage, and the types of
// pointers to them for a host that looks them up in a loaded bundle.
#pragma once

#include "ACF/IACFComponentDefinition.h"
#include "ACF/IACFPluginDefinition.h"
#include "ACF/IACFUnknown.h"

// Marks the entry points as the bundle's exported symbols (everything else stays hidden).
#define ACF_PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {

// Describes the plug-in. `*outDefinition` (made with the host's factory) passes to the host.
ACF_PLUGIN_EXPORT ACFRESULT ACFRegisterPlugin(IACFUnknown* unknownHost, IACFPluginDefinition** outDefinition);
// Describes component `index` (0 up to the count minus one; others ACF_E_INVALIDARG).
ACF_PLUGIN_EXPORT ACFRESULT ACFRegisterComponent(IACFUnknown* unknownHost, uint32_t index,
                                                 IACFComponentDefinition** outDefinition);
// The class factory of `classId`, for components registered with one.
ACF_PLUGIN_EXPORT ACFRESULT ACFGetClassFactory(IACFUnknown* unknownHost, const acfUID& classId, const acfUID& iid,
                                               void** outInterface);
// ACF_OK when no object of the plug-in is alive any more and the bundle may be unloaded.
ACF_PLUGIN_EXPORT ACFRESULT ACFCanUnloadNow(IACFUnknown* unknownHost);
ACF_PLUGIN_EXPORT ACFRESULT ACFStartup(IACFUnknown* unknownHost);
ACF_PLUGIN_EXPORT ACFRESULT ACFShutdown();

}  // extern "C"

using ACFRegisterPluginFunction = ACFRESULT (*)(IACFUnknown*, IACFPluginDefinition**);
using ACFRegisterComponentFunction = ACFRESULT (*)(IACFUnknown*, uint32_t, IACFComponentDefinition**);
using ACFGetClassFactoryFunction = ACFRESULT (*)(IACFUnknown*, const acfUID&, const acfUID&, void**);
using ACFCanUnloadNowFunction = ACFRESULT (*)(IACFUnknown*);
using ACFStartupFunction = ACFRESULT (*)(IACFUnknown*);
using ACFShutdownFunction = ACFRESULT (*)();
