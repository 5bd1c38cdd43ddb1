#include "HWcommon/HWcommon_TcharSupport.h"

#include <cstdio>

namespace HWcommon {

int HWcommon_TcharSupport_RTN_EXPORTS::hwc_c_snprintf_va(char* buffer, std::size_t size, std::size_t count,
                                                         const char* format, va_list arguments) {
  if (buffer == nullptr || size == 0) return -1;
  if (format == nullptr) {
    buffer[0] = '\0';
    return -1;
  }
  // Room for `count` characters and the NUL, within the buffer.
  std::size_t limit = count < size - 1 ? count + 1 : size;
  int needed = std::vsnprintf(buffer, limit, format, arguments);
  if (needed < 0) {
    buffer[0] = '\0';
    return -1;
  }
  if (static_cast<std::size_t>(needed) >= limit) return -1;  // cut short; vsnprintf wrote the NUL
  return needed;
}

}  // namespace HWcommon
