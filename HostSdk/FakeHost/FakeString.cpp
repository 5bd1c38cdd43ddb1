/*
 * Holds one UTF-8 text behind a mutex and serves it through the string interface; the interface
 * methods refuse other encodings with ACF_E_INVALIDARG. TextOf reads through GetText alone, so it
 * works on other implementations of the interface too.
 */
#include "FakeHost/FakeString.h"

namespace Tamsel::FakeHost {

FakeString::FakeString(std::string_view text) : _text(text) {}

ACFRESULT FakeString::QueryInterface(const acfUID& iid, void** outInterface) {
  return AnswerQueryInterface(iid, outInterface,
                              {{IID_IACFUnknown, static_cast<IACFUnknown*>(this)},
                               {IID_IACFString, static_cast<IACFString*>(this)}});
}

ACFRESULT FakeString::SetText(int32_t encoding, const char* bytes, uint32_t byteCount) {
  if (encoding != kACFStringEncoding_UTF8) return ACF_E_INVALIDARG;
  // Null bytes are accepted only with a count of zero, which empties the text.
  if (bytes == nullptr && byteCount != 0) return ACF_E_POINTER;
  std::lock_guard lock(_mutex);
  _text.assign(bytes != nullptr ? bytes : "", byteCount);
  return ACF_OK;
}

// Text() takes the lock itself, so Copy must not hold the non-recursive mutex when it calls it.
// The detached reference belongs to the caller.
ACFRESULT FakeString::Copy(int32_t encoding, IACFString** outCopy) {
  if (outCopy == nullptr) return ACF_E_POINTER;
  *outCopy = nullptr;
  if (encoding != kACFStringEncoding_UTF8) return ACF_E_INVALIDARG;
  *outCopy = MakeFake<FakeString>(Text()).detach();
  return ACF_OK;
}

// The caller gets a pointer into _text, good only until the next SetText or the end of this
// object.
ACFRESULT FakeString::GetText(int32_t encoding, const char** outBytes, uint32_t* outByteCount) {
  if (outBytes == nullptr) return ACF_E_POINTER;
  if (encoding != kACFStringEncoding_UTF8) return ACF_E_INVALIDARG;
  std::lock_guard lock(_mutex);
  *outBytes = _text.c_str();
  if (outByteCount != nullptr) *outByteCount = static_cast<uint32_t>(_text.size());
  return ACF_OK;
}

std::string FakeString::Text() const {
  std::lock_guard lock(_mutex);
  return _text;
}

std::string TextOf(IACFString* string) {
  const char* bytes = nullptr;
  uint32_t byteCount = 0;
  if (string == nullptr || ACFFAILED(string->GetText(kACFStringEncoding_UTF8, &bytes, &byteCount))) return {};
  // The count ends the text, so embedded NULs survive.
  return std::string(bytes, byteCount);
}

}  // namespace Tamsel::FakeHost
