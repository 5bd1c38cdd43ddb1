#include "01-Base1/MappedPages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "01-Base1/Check.h"

namespace Tamsel {

namespace {

size_t PageSize() {
  static const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return pageSize;
}

// Whole pages: munmap needs the length that was mapped.
size_t RoundUpToPages(size_t byteCount) {
  const size_t pageSize = PageSize();
  return (byteCount + pageSize - 1) / pageSize * pageSize;
}

}  // namespace

void* MapPages(size_t byteCount) {
  Check(byteCount > 0);
  if (byteCount > static_cast<size_t>(-1) - PageSize()) throw std::bad_alloc();
  void* pages = mmap(nullptr, RoundUpToPages(byteCount), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}

void UnmapPages(void* pages, size_t byteCount) noexcept {
  if (pages == nullptr) return;
  // Fails only for an address or length that MapPages never answered.
  munmap(pages, RoundUpToPages(byteCount));
}

void GiveBackFreeHeapPages() {
#if defined(__GLIBC__)
  // 0: keep no slack at the top of the heaps; the next stream takes its memory anew.
  malloc_trim(0);
#endif
}

}  // namespace Tamsel
