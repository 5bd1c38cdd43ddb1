// The reference counting of the plug-in's framework objects, with optional aggregation.
//
// A component derives from CACFUnknown and from its interfaces, puts
// ACF_DECLARE_STANDARD_UNKNOWN() in its class, answers its faces in InternalQueryInterface and
// leaves everything else to the base:
//
//   class Component : public CACFUnknown, public IACFSingleton, public HWSDK::IPlugin_Setup {
//    public:
//     ACF_DECLARE_STANDARD_UNKNOWN()
//     ACFRESULT InternalQueryInterface(const acfUID& iid, void** out) override;
//     …
//   };
//
// Every live CACFUnknown counts in GetActiveObjectCount(), so a bundle can tell the framework
// whether it may be unloaded.
#pragma once

#include <atomic>
#include <new>

#include "ACF/IACFUnknown.h"

class CACFUnknown {
 public:
  CACFUnknown(const CACFUnknown&) = delete;
  CACFUnknown& operator=(const CACFUnknown&) = delete;

  // CACFUnknown objects alive in this process (this bundle's copy of the support code).
  static int32_t GetActiveObjectCount() noexcept;

  // The creation pattern: makes a T (constructed with the outer object, null when not aggregated),
  // lets it initialise itself with the host, and answers its face `iid`. On any failure nothing is
  // left alive and `*outInterface` is null. ACF_E_OUTOFMEMORY when the allocation fails.
  template <typename T>
  static ACFRESULT CreateInstance(IACFUnknown* unknownHost, IACFUnknown* outerUnknown, const acfUID& iid,
                                  void** outInterface);

  // Called once with the host's object right after construction (see CreateInstance).
  virtual ACFRESULT InitializeInstance(IACFUnknown* unknownHost);
  // Called when the last reference goes, before ReclaimMemory.
  virtual void FinalRelease();
  // Destroys the object (delete this).
  virtual void ReclaimMemory();
  // Answers IID_IACFUnknown with the object's own (non-delegating) unknown; anything else with
  // ACF_E_NOINTERFACE. Derived classes answer their faces and pass everything else here.
  virtual ACFRESULT InternalQueryInterface(const acfUID& iid, void** outInterface);
  virtual uint32_t InternalAddRef();
  virtual uint32_t InternalRelease();

  // What every face's QueryInterface, AddRef and Release do: go to the outer object when this
  // one is aggregated, to the Internal… operations otherwise.
  ACFRESULT ExternalQueryInterface(const acfUID& iid, void** outInterface);
  uint32_t ExternalAddRef();
  uint32_t ExternalRelease();

  // The object's own IACFUnknown, which always counts this object's references.
  IACFUnknown* GetNondelegatingUnknown() noexcept { return &_nondelegatingUnknown; }
  uint32_t GetRefCount() const noexcept { return static_cast<uint32_t>(_refCount.load()); }

 protected:
  explicit CACFUnknown(IACFUnknown* outerUnknown = nullptr) noexcept;
  virtual ~CACFUnknown();

 private:
  class NondelegatingUnknown final : public IACFUnknown {
   public:
    explicit NondelegatingUnknown(CACFUnknown& owner) noexcept : _owner(owner) {}
    ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override {
      return _owner.InternalQueryInterface(iid, outInterface);
    }
    uint32_t AddRef() override { return _owner.InternalAddRef(); }
    uint32_t Release() override { return _owner.InternalRelease(); }

   private:
    CACFUnknown& _owner;
  };

  NondelegatingUnknown _nondelegatingUnknown{*this};
  IACFUnknown* _outerUnknown;  // not owned: an aggregated object lives inside its outer one
  std::atomic<int32_t> _refCount{0};
};

// Declares the IACFUnknown operations of a class derived from CACFUnknown; one definition serves
// every face of the class.
#define ACF_DECLARE_STANDARD_UNKNOWN()                                                   \
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override {           \
    return ExternalQueryInterface(iid, outInterface);                                   \
  }                                                                                     \
  uint32_t AddRef() override { return ExternalAddRef(); }                               \
  uint32_t Release() override { return ExternalRelease(); }

template <typename T>
ACFRESULT CACFUnknown::CreateInstance(IACFUnknown* unknownHost, IACFUnknown* outerUnknown, const acfUID& iid,
                                      void** outInterface) {
  if (outInterface == nullptr) return ACF_E_POINTER;
  *outInterface = nullptr;
  CACFUnknown* object = new (std::nothrow) T(outerUnknown);
  if (object == nullptr) return ACF_E_OUTOFMEMORY;
  // A reference of our own keeps the object alive through initialisation and the query.
  object->InternalAddRef();
  ACFRESULT result = object->InitializeInstance(unknownHost);
  if (ACFSUCCEEDED(result)) result = object->InternalQueryInterface(iid, outInterface);
  object->InternalRelease();
  return result;
}
