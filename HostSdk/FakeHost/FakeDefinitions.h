// The definitions a plug-in fills in when the editor registers it, recording what they were told.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ACF/IACFComponentDefinition.h"
#include "ACF/IACFPluginDefinition.h"
#include "FakeHost/FakeObject.h"

namespace Tamsel::FakeHost {

// Holds the plug-in's identity as a single record, set by the latest InitializePlugin, and its
// attributes as a growing list. The two are independent: attributes can be defined before the
// identity is.
class FakePluginDefinition final : public FakeObject, public IACFPluginDefinition {
 public:
  struct Plugin {
    acfUID moduleId;
    int32_t versionMajor;
    int32_t versionMinor;
    // Empty for a null name as well, so a test cannot tell null from an empty string.
    std::wstring vendorName;
    acfUID vendorId;
    std::wstring companyName;
    int32_t pluginKind;
    int32_t pluginFlags;
  };
  struct Attribute {
    acfUID attributeId;
    acfUID typeId;
    // Kept as passed: for NUL-terminated text it is kACFAttributeLength_NulTerminated, not the
    // number of characters.
    int32_t valueLength;
    std::wstring text;  // the value, when it is a NUL-terminated wide string
  };

  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  ACFRESULT InitializePlugin(const acfUID& moduleId, int32_t versionMajor, int32_t versionMinor,
                             const wchar_t* vendorName, const acfUID& vendorId, const wchar_t* companyName,
                             int32_t pluginKind, int32_t pluginFlags) override;
  ACFRESULT DefineAttribute(const acfUID& attributeId, const acfUID& typeId, const void* value,
                            int32_t valueLength) override;

  // Null until InitializePlugin was called.
  std::optional<Plugin> PluginValues() const;
  // In the order of definition; an attribute defined twice appears twice.
  std::vector<Attribute> Attributes() const;

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex _mutex;
  // Optional, so that a plug-in initialized with zeros and empty names still differs from one
  // never initialized.
  std::optional<Plugin> _plugin;
  std::vector<Attribute> _attributes;
};

// The counterpart for a single component: one record, replaced by each InitializeComponent, and no
// attributes.
class FakeComponentDefinition final : public FakeObject, public IACFComponentDefinition {
 public:
  struct Component {
    acfUID componentId;
    acfUID componentType;
    int32_t versionMajor;
    int32_t versionMinor;
    acfUID classId;
    std::wstring implementationKind;
  };

  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  ACFRESULT InitializeComponent(const acfUID& componentId, const acfUID& componentType, int32_t versionMajor,
                                int32_t versionMinor, const acfUID& classId,
                                const wchar_t* implementationKind) override;

  // Null until InitializeComponent was called.
  std::optional<Component> ComponentValues() const;

 private:
  mutable std::mutex _mutex;
  std::optional<Component> _component;
};

}  // namespace Tamsel::FakeHost
