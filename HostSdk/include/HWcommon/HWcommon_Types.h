// Result codes of the editor's HWcommon_Basics library.
#pragma once

#include <cstdint>

// Marks what the library exports.
#define HWCOMMON_BASICS_EXPORT __attribute__((visibility("default")))

namespace HWcommon {

using HWCerr = int32_t;

inline constexpr HWCerr kHWCerr_NoError = 0;
inline constexpr HWCerr kHWCerr_InvalidArgument = -1;
inline constexpr HWCerr kHWCerr_OutOfMemory = -2;

}  // namespace HWcommon
