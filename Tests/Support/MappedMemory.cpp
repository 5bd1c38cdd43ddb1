#include "Support/MappedMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace Tamsel::Testing {

bool IsPageMapped(const void* address) {
  const auto pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) / pageSize * pageSize);
  unsigned char resident = 0;
  // An unmapped page is ENOMEM; whether a mapped one is resident does not matter here.
  return mincore(page, pageSize, &resident) == 0;
}

bool IsPageStart(const void* address) {
  return reinterpret_cast<uintptr_t>(address) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) == 0;
}

}  // namespace Tamsel::Testing
