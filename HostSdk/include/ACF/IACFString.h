// The editor's string object. Texts cross the boundary as bytes in a stated encoding; the only
// encoding used is UTF-8 (kACFStringEncoding_UTF8).
#pragma once

#include "ACF/IACFUnknown.h"

inline constexpr acfUID IID_IACFString = MakeAcfUID("c189d32f-46d5-4da2-9807-931ece333ced");
// The editor's string component, made with IACFComponentFactory::CreateInstance as IID_IACFString.
inline constexpr acfUID ACFCompID_ACFString = MakeAcfUID("35487c9b-7703-46c5-a64f-1700f4bc2a66");

inline constexpr int32_t kACFStringEncoding_UTF8 = 1;

class IACFString : public IACFUnknown {
 public:
  // Replaces the text by `byteCount` bytes at `bytes` (no terminating NUL needed; null only with a
  // count of 0). ACF_E_INVALIDARG for an encoding other than UTF-8.
  virtual ACFRESULT SetText(int32_t encoding, const char* bytes, uint32_t byteCount) = 0;
  // Makes a new string with the same text; `*outCopy` belongs to the caller.
  virtual ACFRESULT Copy(int32_t encoding, IACFString** outCopy) = 0;
  // The text as NUL-terminated UTF-8, valid until the text changes or the string goes; the byte
  // count (without the NUL) in `*outByteCount` when that is not null.
  virtual ACFRESULT GetText(int32_t encoding, const char** outBytes, uint32_t* outByteCount) = 0;

 protected:
  ~IACFString() = default;
};
