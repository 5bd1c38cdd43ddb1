/*
 * Counts the references of one object and, across objects, how many are alive. The External
 * operations go to _outerUnknown, which is either the aggregating object or this object's own
 * unknown, and the latter leads to the Internal operations. When InternalRelease takes the count
 * to zero, FinalRelease runs first and ReclaimMemory then deletes the object.
 */
#include "ACF/CACFUnknown.h"

#include "ACF/ACFInterlocked.h"

namespace {

std::atomic<int32_t> sActiveObjectCount{0};

// While the last reference's FinalRelease runs, the count is held here so that a reference taken
// and given back during the clean-up cannot destroy the object a second time.
constexpr int32_t kDestructionRefCount = 1 << 30;

}  // namespace

CACFUnknown::CACFUnknown(IACFUnknown* outerUnknown) noexcept
    : _outerUnknown(outerUnknown != nullptr ? outerUnknown : &_nondelegatingUnknown) {
  ACFInterlockedIncrement(sActiveObjectCount);
}

CACFUnknown::~CACFUnknown() { ACFInterlockedDecrement(sActiveObjectCount); }

int32_t CACFUnknown::GetActiveObjectCount() noexcept { return sActiveObjectCount.load(std::memory_order_acquire); }

ACFRESULT CACFUnknown::InitializeInstance(IACFUnknown* /*unknownHost*/) { return ACF_OK; }

void CACFUnknown::FinalRelease() {}

void CACFUnknown::ReclaimMemory() { delete this; }

ACFRESULT CACFUnknown::InternalQueryInterface(const acfUID& iid, void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  if (iid == IID_IACFUnknown) {
    *outInterface = &_nondelegatingUnknown;
    // Counts on this object even when aggregated, because the pointer handed out is its own
    // unknown, whose Release also ends here.
    InternalAddRef();
    return ACF_OK;
  }
  *outInterface = nullptr;
  return ACF_E_NOINTERFACE;
}

uint32_t CACFUnknown::InternalAddRef() { return static_cast<uint32_t>(ACFInterlockedIncrement(_refCount)); }

uint32_t CACFUnknown::InternalRelease() {
  int32_t remaining = ACFInterlockedDecrement(_refCount);
  if (remaining != 0) return static_cast<uint32_t>(remaining);
  _refCount.store(kDestructionRefCount, std::memory_order_relaxed);
  FinalRelease();
  ReclaimMemory();
  // The object may be deleted by now, so the answer is a constant, not a read of _refCount.
  return 0;
}

ACFRESULT CACFUnknown::ExternalQueryInterface(const acfUID& iid, void** outInterface) {
  return _outerUnknown->QueryInterface(iid, outInterface);
}

uint32_t CACFUnknown::ExternalAddRef() { return _outerUnknown->AddRef(); }

uint32_t CACFUnknown::ExternalRelease() { return _outerUnknown->Release(); }
