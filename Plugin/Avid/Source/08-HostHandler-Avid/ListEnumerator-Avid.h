// The editor's cursor over a list that the device control keeps (its video formats, its versioned
// resources). It reads the list through the device control's support face and keeps the device
// control alive while the editor holds it.
//
// The cursor hands out the items one after the other. A null out pointer sets it back to the first
// item; past the last one the answer is ACF_E_UNEXPECTED and the out pointer stays untouched, so
// that an editor reading until a failure stops.
#pragma once

#include <cstdint>

#include "01-Base1/Check.h"
#include "08-HostHandler-Avid/HostCall-Avid.h"
#include "08-HostHandler-Avid/SingleInterfaceObject-Avid.h"
#include "ACF/ACFPtr.h"

namespace Tamsel::Avid {

// `Support` is the device control's face for the enumerator; `Item` the interface handed out.
template <typename Interface, const acfUID& kInterfaceIid, typename Support, typename Item>
class ListEnumerator : public SingleInterfaceObject<Interface, kInterfaceIid> {
 protected:
  // Holds one reference, the creator's, and one on `support`.
  explicit ListEnumerator(Support* support) : _support(support) { Check(!_support.isNull()); }
  ~ListEnumerator() override = default;

  Support& GetSupport() { return *_support; }

  // The bodies of the interface's count and next operations, run as `operationName`.
  ACFRESULT GuardedGetItemCount(const char* operationName, uint32_t* outCount) {
    return GuardHostCall(operationName, [&] {
      if (outCount == nullptr) return ACF_E_POINTER;
      *outCount = static_cast<uint32_t>(GetItemCount());
      return ACF_OK;
    });
  }

  ACFRESULT GuardedNextItem(const char* operationName, Item** outItem) {
    return GuardHostCall(operationName, [&] {
      if (outItem == nullptr) {
        _cursor = 0;
        return ACF_OK;
      }
      if (_cursor >= GetItemCount()) return ACF_E_UNEXPECTED;
      const int64_t index = _cursor;
      ++_cursor;
      return HandOutItemAt(index, outItem);
    });
  }

 private:
  virtual int64_t GetItemCount() = 0;
  // Gives the editor its own reference on the item at `index`, which lies inside the list.
  virtual ACFRESULT HandOutItemAt(int64_t index, Item** outItem) = 0;

  ACFPtr<Support> _support;
  int64_t _cursor = 0;
};

}  // namespace Tamsel::Avid
