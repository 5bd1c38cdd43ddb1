/*
 * Stores what a plug-in says about itself and its component at registration and hands it back to
 * tests. Text is copied into strings, so the records do not depend on the caller's pointers
 * afterwards. Initializing again replaces the earlier record, whereas attributes pile up in call
 * order. Each object guards its records with its own mutex, and the getters return copies.
 */
#include "FakeHost/FakeDefinitions.h"

namespace Tamsel::FakeHost {
namespace {

// A wide string must not be built from a null pointer, so null is recorded as empty text.
std::wstring WideOrEmpty(const wchar_t* text) { return text != nullptr ? text : L""; }

}  // namespace

ACFRESULT FakePluginDefinition::QueryInterface(const acfUID& iid, void** outInterface) {
  return AnswerQueryInterface(iid, outInterface,
                              {{IID_IACFUnknown, static_cast<IACFUnknown*>(this)},
                               {IID_IACFPluginDefinition, static_cast<IACFPluginDefinition*>(this)}});
}

ACFRESULT FakePluginDefinition::InitializePlugin(const acfUID& moduleId, int32_t versionMajor,
                                                 int32_t versionMinor, const wchar_t* vendorName,
                                                 const acfUID& vendorId, const wchar_t* companyName,
                                                 int32_t pluginKind, int32_t pluginFlags) {
  std::lock_guard lock(_mutex);
  // The values are matched to the fields by position, so this list has to follow the order in
  // which Plugin declares them. Attributes already defined are kept.
  _plugin = Plugin{moduleId,    versionMajor, versionMinor,           WideOrEmpty(vendorName),
                   vendorId,    WideOrEmpty(companyName), pluginKind, pluginFlags};
  return ACF_OK;
}

ACFRESULT FakePluginDefinition::DefineAttribute(const acfUID& attributeId, const acfUID& typeId, const void* value,
                                                int32_t valueLength) {
  // A null value is refused before anything is recorded, so it leaves no entry.
  if (value == nullptr) return ACF_E_POINTER;
  Attribute attribute{attributeId, typeId, valueLength, {}};
  // The copy runs up to the terminating NUL, so it is made only when type and length both promise
  // one. Any other value is recorded by its ids and length, with empty text.
  if (typeId == ACFTypeID_UnicodeString && valueLength == kACFAttributeLength_NulTerminated) {
    attribute.text = static_cast<const wchar_t*>(value);
  }
  std::lock_guard lock(_mutex);
  _attributes.push_back(std::move(attribute));
  return ACF_OK;
}

std::optional<FakePluginDefinition::Plugin> FakePluginDefinition::PluginValues() const {
  std::lock_guard lock(_mutex);
  return _plugin;
}

std::vector<FakePluginDefinition::Attribute> FakePluginDefinition::Attributes() const {
  std::lock_guard lock(_mutex);
  return _attributes;
}

ACFRESULT FakeComponentDefinition::QueryInterface(const acfUID& iid, void** outInterface) {
  return AnswerQueryInterface(iid, outInterface,
                              {{IID_IACFUnknown, static_cast<IACFUnknown*>(this)},
                               {IID_IACFComponentDefinition, static_cast<IACFComponentDefinition*>(this)}});
}

ACFRESULT FakeComponentDefinition::InitializeComponent(const acfUID& componentId, const acfUID& componentType,
                                                       int32_t versionMajor, int32_t versionMinor,
                                                       const acfUID& classId, const wchar_t* implementationKind) {
  std::lock_guard lock(_mutex);
  // Filled by position like Plugin above, so the order of the fields in Component matters.
  _component = Component{componentId, componentType, versionMajor, versionMinor, classId,
                         WideOrEmpty(implementationKind)};
  return ACF_OK;
}

std::optional<FakeComponentDefinition::Component> FakeComponentDefinition::ComponentValues() const {
  std::lock_guard lock(_mutex);
  return _component;
}

}  // namespace Tamsel::FakeHost
