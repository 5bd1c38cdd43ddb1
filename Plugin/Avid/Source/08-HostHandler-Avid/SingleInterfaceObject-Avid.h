// The reference counting and interface lookup of the small objects the editor receives that answer
// one interface only (versioned resources, enumerators). The object starts with one reference, its
// creator's, and deletes itself when the last one is released.
#pragma once

#include <atomic>
#include <cstdint>

#include "ACF/ACFInterlocked.h"
#include "ACF/ACFTypes.h"

namespace Tamsel::Avid {

// `Interface` derives from IACFUnknown; `kInterfaceIid` is its id, the one id the object answers.
template <typename Interface, const acfUID& kInterfaceIid>
class SingleInterfaceObject : public Interface {
 public:
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override {
    if (outInterface == nullptr) return ACF_E_POINTER;
    if (iid == kInterfaceIid) {
      AddRef();
      *outInterface = static_cast<Interface*>(this);
      return ACF_OK;
    }
    return ACF_E_NOINTERFACE;
  }

  uint32_t AddRef() override { return static_cast<uint32_t>(ACFInterlockedIncrement(_refCount)); }

  uint32_t Release() override {
    int32_t refCount = ACFInterlockedDecrement(_refCount);
    if (refCount == 0) delete this;
    return static_cast<uint32_t>(refCount);
  }

 protected:
  SingleInterfaceObject() = default;
  virtual ~SingleInterfaceObject() = default;

 private:
  std::atomic<int32_t> _refCount{1};
};

}  // namespace Tamsel::Avid
