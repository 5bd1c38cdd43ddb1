// The editor's side of the framework, played by fakes in tests and in the stand-in host program.
//
// Every fake counts its references like the editor's objects do and records what it is asked, so
// tests can check both the calls and that every reference was given back. Fakes are thread-safe:
// the plug-in calls some of them on its own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "ACF/ACFPtr.h"
#include "ACF/IACFUnknown.h"

namespace Tamsel::FakeHost {

class FakeObject {
 public:
  FakeObject(const FakeObject&) = delete;
  FakeObject& operator=(const FakeObject&) = delete;

  // References held on this fake right now (the creator's one included).
  uint32_t RefCount() const noexcept { return static_cast<uint32_t>(_refCount.load()); }
  // Fakes alive in this process; back to its old value once a test let go of everything.
  static int64_t LiveCount() noexcept;

 protected:
  // A new fake holds one reference, its creator's (see MakeFake).
  FakeObject() noexcept;
  virtual ~FakeObject();

  uint32_t DoAddRef() noexcept;
  uint32_t DoRelease() noexcept;

  // One face of the fake: its interface id and `static_cast<Face*>(this)`.
  struct Face {
    acfUID iid;
    void* face;
  };
  // QueryInterface over `faces`: the matching face with a reference taken, else ACF_E_NOINTERFACE.
  ACFRESULT AnswerQueryInterface(const acfUID& iid, void** outInterface, std::initializer_list<Face> faces) noexcept;

 private:
  std::atomic<int32_t> _refCount{1};
};

// Makes a fake and hands its first reference to the returned pointer.
template <typename T, typename... Args>
ACFPtr<T> MakeFake(Args&&... args) {
  return ACFPtr<T>::adopt(new T(std::forward<Args>(args)...));
}

// AddRef and Release of a fake; QueryInterface is each fake's own.
#define TAMSEL_FAKE_REFCOUNTING()                      \
  uint32_t AddRef() override { return DoAddRef(); }    \
  uint32_t Release() override { return DoRelease(); }

// QueryInterface helper for fakes written elsewhere: answers `iid` with `face` (a reference taken)
// when it is `faceIid`.
template <typename Face>
bool AnswerFace(const acfUID& iid, const acfUID& faceIid, Face* face, void** outInterface) {
  if (outInterface == nullptr || !(iid == faceIid)) return false;
  face->AddRef();
  *outInterface = face;
  return true;
}

}  // namespace Tamsel::FakeHost
