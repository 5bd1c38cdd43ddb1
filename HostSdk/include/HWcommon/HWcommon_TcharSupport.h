// printf-style formatting of the editor's HWcommon_Basics library.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "HWcommon/HWcommon_Types.h"

namespace HWcommon {

// Passed as `count` to write as much as fits.
inline constexpr std::size_t kHwcWriteAsMuchAsFits = static_cast<std::size_t>(-1);

namespace HWcommon_TcharSupport_RTN_EXPORTS {

// Formats into `buffer` at most `count` characters and never more than `size` − 1, always followed
// by a NUL (when `size` > 0). Answers the number of characters written, or −1 when the text was
// cut short, the format failed, or there is no room (null buffer, `size` 0).
HWCOMMON_BASICS_EXPORT int hwc_c_snprintf_va(char* buffer, std::size_t size, std::size_t count, const char* format,
                                             va_list arguments) __attribute__((format(printf, 4, 0)));

}  // namespace HWcommon_TcharSupport_RTN_EXPORTS

// The variadic form of hwc_c_snprintf_va.
__attribute__((format(printf, 4, 5))) inline int hwc_c_snprintf(char* buffer, std::size_t size, std::size_t count,
                                                                  const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int written = HWcommon_TcharSupport_RTN_EXPORTS::hwc_c_snprintf_va(buffer, size, count, format, arguments);
  va_end(arguments);
  return written;
}

}  // namespace HWcommon
