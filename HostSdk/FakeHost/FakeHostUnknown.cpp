/*
 * Answers interface queries on the host by passing factory and singleton manager requests on to
 * two fakes that it creates with itself and holds by reference.
 */
#include "FakeHost/FakeHostUnknown.h"

namespace Tamsel::FakeHost {

FakeHostUnknown::FakeHostUnknown() : FakeHostUnknown(Options{}) {}

FakeHostUnknown::FakeHostUnknown(Options options)
    : _options(options),
      _factory(MakeFake<FakeComponentFactory>()),
      _singletonManager(MakeFake<FakeSingletonManager>()) {}

ACFRESULT FakeHostUnknown::QueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  *outInterface = nullptr;
  if (iid == IID_IACFComponentFactory) return _factory->QueryInterface(iid, outInterface);
  if (iid == IID_IACFSingletonManager) {
    // Refusal affects only this query: the manager exists either way, so SingletonManager() still
    // reaches it.
    return _options.offersSingletonManager ? _singletonManager->QueryInterface(iid, outInterface)
                                           : ACF_E_NOINTERFACE;
  }
  return AnswerQueryInterface(iid, outInterface, {{IID_IACFUnknown, static_cast<IACFUnknown*>(this)}});
}

}  // namespace Tamsel::FakeHost
