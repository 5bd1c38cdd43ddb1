// Whether this test program runs under a sanitizer: its code is several times slower than users
// run it, and malloc is the sanitizer's own allocator, not the system's.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMSEL_TESTING_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TAMSEL_TESTING_SANITIZED_BUILD 1
#endif
#endif

namespace Tamsel::Testing {

#ifdef TAMSEL_TESTING_SANITIZED_BUILD
inline constexpr bool kIsSanitizedBuild = true;
#else
inline constexpr bool kIsSanitizedBuild = false;
#endif

}  // namespace Tamsel::Testing
