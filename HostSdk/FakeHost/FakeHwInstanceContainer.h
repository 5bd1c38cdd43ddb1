// The editor's hardware instances and their container. One container serves the whole host: the
// factory hands out the same container every time, so instances a plug-in added stay there.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "FakeHost/FakeObject.h"
#include "HWcommon/IHw_InstanceAddition.h"
#include "HWcommon/IHw_InstanceEnumeration.h"

namespace Tamsel::FakeHost {

class FakeHwInstance final : public FakeObject, public HWcommon::IHw_Instance {
 public:
  FakeHwInstance(std::string familyName, std::string modelName, std::string fileName = {}, int32_t reserved = 0,
                 acfUID componentId = {});

  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  const char* GetFamilyName() override { return _familyName.c_str(); }
  const char* GetModelName() override { return _modelName.c_str(); }

  const std::string& FileName() const { return _fileName; }
  int32_t Reserved() const { return _reserved; }
  const acfUID& ComponentId() const { return _componentId; }

 private:
  const std::string _familyName;
  const std::string _modelName;
  const std::string _fileName;
  const int32_t _reserved;
  const acfUID _componentId;
};

class FakeHwInstanceContainer final : public FakeObject,
                                      public HWcommon::IHw_InstanceEnumeration,
                                      public HWcommon::IHw_InstanceAddition {
 public:
  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  ACFRESULT GetNumHwInstances(uint32_t* outCount) override;
  ACFRESULT GetHwInstance(uint32_t index, HWcommon::IHw_Instance** outInstance) override;
  ACFRESULT SelectHwInstance(HWcommon::IHw_Instance* instance) override;
  ACFRESULT GetSelectedHwInstance(HWcommon::IHw_Instance** outInstance) override;
  ACFRESULT IsHwInstanceSelected(HWcommon::IHw_Instance* instance, bool* outSelected) override;

  // Answers the result set with SetAddResult; adds the instance only on success.
  ACFRESULT AddHwInstance(const char* familyName, const char* modelName, const char* fileName, int32_t reserved,
                          const acfUID& componentId) override;

  void SetAddResult(ACFRESULT result);
  // Every AddHwInstance call, whether it succeeded or not.
  int AddCallCount() const;
  std::vector<ACFPtr<FakeHwInstance>> Instances() const;
  // Selects the instance at `index` as the editor's user would.
  ACFRESULT SelectInstanceAt(uint32_t index);
  // Lets go of every instance and of the selection.
  void Clear();

 private:
  mutable std::mutex _mutex;
  std::vector<ACFPtr<FakeHwInstance>> _instances;
  ACFPtr<FakeHwInstance> _selected;
  ACFRESULT _addResult = ACF_OK;
  int _addCallCount = 0;
};

}  // namespace Tamsel::FakeHost
