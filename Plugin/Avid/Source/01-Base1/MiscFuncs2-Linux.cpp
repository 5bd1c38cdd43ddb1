#include "01-Base1/MiscFuncs2-Linux.h"

#include <pthread.h>

#include <cstring>
#include <string>

#include "01-Base1/DebugLog.h"
#include "01-Base1/MainQueue.h"

namespace Tamsel {
namespace {

// The kernel's limit for a thread name, without the terminating NUL.
constexpr std::size_t kMaxOsThreadNameLength = 15;

std::string MakeOsThreadName(const char* name) {
  std::string osName(name, ::strnlen(name, kMaxOsThreadNameLength + 1));
  if (osName.size() <= kMaxOsThreadNameLength) return osName;
  std::size_t length = kMaxOsThreadNameLength;
  // Step back over UTF-8 continuation bytes so that no character is cut in half.
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  osName.resize(length);
  return osName;
}

}  // namespace

void DoAfterDelay(double delaySeconds, std::function<void()> function) {
  PostToMainQueueAfterDelay(delaySeconds, std::move(function));
}

void SetThreadName(const char* name) {
  std::string osName = MakeOsThreadName(name);
  if (int error = ::pthread_setname_np(::pthread_self(), osName.c_str()); error != 0) {
    DebugLog("Tamsel::SetThreadName: naming the thread \"{}\" failed: {}", name, std::strerror(error));
    return;
  }
  DebugLog("Tamsel::SetThreadName: {}", name);
}

}  // namespace Tamsel
