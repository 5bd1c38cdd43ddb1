/*
 * Implements the shared reference counting of the fakes, a process-wide count of living ones, and
 * the interface lookup their QueryInterface methods use.
 */
#include "FakeHost/FakeObject.h"

namespace Tamsel::FakeHost {
namespace {

std::atomic<int64_t> sLiveCount{0};

}  // namespace

FakeObject::FakeObject() noexcept { sLiveCount.fetch_add(1); }

FakeObject::~FakeObject() { sLiveCount.fetch_sub(1); }

int64_t FakeObject::LiveCount() noexcept { return sLiveCount.load(); }

uint32_t FakeObject::DoAddRef() noexcept { return static_cast<uint32_t>(_refCount.fetch_add(1) + 1); }

uint32_t FakeObject::DoRelease() noexcept {
  // Kept in a local because the object, and its counter with it, may be gone by the return.
  int32_t remaining = _refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (remaining == 0) delete this;
  return static_cast<uint32_t>(remaining);
}

ACFRESULT FakeObject::AnswerQueryInterface(const acfUID& iid, void** outInterface,
                                           std::initializer_list<Face> faces) noexcept {
  if (outInterface == nullptr) return ACF_E_POINTER;
  *outInterface = nullptr;
  for (const Face& face : faces) {
    if (face.iid == iid) {
      // The reference is taken before the pointer is handed out, so the caller owns it.
      DoAddRef();
      *outInterface = face.face;
      return ACF_OK;
    }
  }
  return ACF_E_NOINTERFACE;
}

}  // namespace Tamsel::FakeHost
