// An error log that its user does not own or count: a plain interface, not a framework object.
// The editor's timer takes one; the plug-in passes its own implementations.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "ACF/ACFTypes.h"

namespace HWcommon {

class ErrLog_unowned {
 public:
  virtual ACFRESULT LogError(uint32_t code, const char* sourceFile, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;
  virtual ACFRESULT LogError_vaList(uint32_t code, const char* sourceFile, int line, const char* format,
                                    va_list arguments) __attribute__((format(printf, 5, 0))) = 0;
  virtual ACFRESULT FatalAssertionOccured(uint32_t code, const char* sourceFile, int line, const char* text) = 0;
  virtual uint32_t GetErrorCount() const = 0;
  virtual ~ErrLog_unowned() = default;
};

}  // namespace HWcommon
