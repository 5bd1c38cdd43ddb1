/*
 * Keeps one entry per component id, each holding a reference to its singleton. Registering an id
 * again replaces its entry, and lookups copy what they need under the mutex. References are
 * dropped outside the lock, since a singleton's destruction may run code that calls back into this
 * manager.
 */
#include "FakeHost/FakeSingletonManager.h"

#include <algorithm>

namespace Tamsel::FakeHost {

ACFRESULT FakeSingletonManager::QueryInterface(const acfUID& iid, void** outInterface) {
  return AnswerQueryInterface(iid, outInterface,
                              {{IID_IACFUnknown, static_cast<IACFUnknown*>(this)},
                               {IID_IACFSingletonManager, static_cast<IACFSingletonManager*>(this)}});
}

ACFRESULT FakeSingletonManager::RegisterSingleton(const acfUID& componentId, const acfUID& classId,
                                                  IACFUnknown* singleton) {
  // Declared before the lock, so the replaced singleton is released only after the mutex is free.
  ACFPtr<IACFUnknown> replaced;
  std::lock_guard lock(_mutex);
  ++_registerCallCount;
  if (ACFFAILED(_registerResult)) return _registerResult;
  if (singleton == nullptr) return ACF_E_POINTER;
  auto existing = std::find_if(_entries.begin(), _entries.end(),
                               [&](const Entry& entry) { return entry.componentId == componentId; });
  if (existing != _entries.end()) {
    replaced = std::move(existing->singleton);
    _entries.erase(existing);
  }
  _entries.push_back({componentId, classId, ACFPtr<IACFUnknown>(singleton)});
  return _registerResult;
}

void FakeSingletonManager::SetRegisterResult(ACFRESULT result) {
  std::lock_guard lock(_mutex);
  _registerResult = result;
}

int FakeSingletonManager::RegisterCallCount() const {
  std::lock_guard lock(_mutex);
  return _registerCallCount;
}

ACFRESULT FakeSingletonManager::GetSingleton(const acfUID& componentId, const acfUID& iid,
                                             void** outInterface) const {
  if (outInterface == nullptr) return ACF_E_POINTER;
  *outInterface = nullptr;
  // Holds its own reference, so the singleton survives a ReleaseAll on another thread while it is
  // queried without the lock.
  ACFPtr<IACFUnknown> singleton;
  {
    std::lock_guard lock(_mutex);
    for (const Entry& entry : _entries) {
      if (entry.componentId == componentId) singleton = entry.singleton;
    }
  }
  if (singleton.isNull()) return ACF_E_FAIL;
  return singleton->QueryInterface(iid, outInterface);
}

acfUID FakeSingletonManager::ClassIdOf(const acfUID& componentId) const {
  std::lock_guard lock(_mutex);
  for (const Entry& entry : _entries) {
    if (entry.componentId == componentId) return entry.classId;
  }
  // An unknown component gives a value-initialized id, not an error.
  return {};
}

int FakeSingletonManager::SingletonCount() const {
  std::lock_guard lock(_mutex);
  return static_cast<int>(_entries.size());
}

void FakeSingletonManager::ReleaseAll() {
  // Outlives the locked block below: the swap empties the list under the mutex, and the references
  // go when the function returns.
  std::vector<Entry> entries;
  {
    std::lock_guard lock(_mutex);
    entries.swap(_entries);
  }
}

}  // namespace Tamsel::FakeHost
