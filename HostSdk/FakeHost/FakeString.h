// The editor's string object.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "ACF/IACFString.h"
#include "FakeHost/FakeObject.h"

namespace Tamsel::FakeHost {

class FakeString final : public FakeObject, public IACFString {
 public:
  explicit FakeString(std::string_view text = {});

  TAMSEL_FAKE_REFCOUNTING()
  ACFRESULT QueryInterface(const acfUID& iid, void** outInterface) override;

  ACFRESULT SetText(int32_t encoding, const char* bytes, uint32_t byteCount) override;
  ACFRESULT Copy(int32_t encoding, IACFString** outCopy) override;
  ACFRESULT GetText(int32_t encoding, const char** outBytes, uint32_t* outByteCount) override;

  std::string Text() const;

 private:
  mutable std::mutex _mutex;
  std::string _text;
};

// The text of any string (empty for null), read through the interface.
std::string TextOf(IACFString* string);

}  // namespace Tamsel::FakeHost
