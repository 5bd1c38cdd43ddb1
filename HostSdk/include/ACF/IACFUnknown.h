// The base of every interface of the editor's component framework.
//
// Objects are reference counted: whoever keeps a pointer holds one reference (AddRef) and gives it
// back with Release; the last Release destroys the object. An out pointer filled by an operation
// carries a reference that belongs to the caller. QueryInterface asked for IID_IACFUnknown gives
// one pointer per object, whichever face it is asked through.
//
// Interfaces have no public destructor: objects are only ever destroyed by their last Release.
#pragma once

#include "ACF/ACFTypes.h"

inline constexpr acfUID IID_IACFUnknown = MakeAcfUID("82f793bb-ad9a-4260-8883-77039d8b641c");

class IACFUnknown {
 public:
  // Writes the face for `iid` into `*outInterface` with a reference taken and answers ACF_OK;
  // ACF_E_NOINTERFACE (and null) when the object has no such face; ACF_E_POINTER for a null out.
  virtual ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) = 0;
  // Both answer the new reference count, for diagnostics only.
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IACFUnknown() = default;
};
