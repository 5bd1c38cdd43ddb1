// The editor's own object, as a plug-in's entry points receive it: answers the component factory
// and (unless told not to) the singleton manager.
//
//   ACFPtr<FakeHostUnknown> host = MakeFake<FakeHostUnknown>();
//   ACFStartup(host.get());
//   …
//   ACFShutdown();
//   host->SingletonManager().ReleaseAll();  // as the editor does before it unloads the plug-in
#pragma once

#include "FakeHost/FakeComponentFactory.h"
#include "FakeHost/FakeObject.h"
#include "FakeHost/FakeSingletonManager.h"

namespace Tamsel::FakeHost {

class FakeHostUnknown final : public FakeObject, public IACFUnknown {
 public:
  struct Options {
    bool offersSingletonManager = true;
  };

  FakeHostUnknown();
  explicit FakeHostUnknown(Options options);

  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  FakeComponentFactory& Factory() const { return *_factory.get(); }
  FakeSingletonManager& SingletonManager() const { return *_singletonManager.get(); }
  FakeHwInstanceContainer& InstanceContainer() const { return _factory.get()->InstanceContainer(); }

 private:
  const Options _options;
  ACFPtr<FakeComponentFactory> _factory;
  ACFPtr<FakeSingletonManager> _singletonManager;
};

}  // namespace Tamsel::FakeHost
