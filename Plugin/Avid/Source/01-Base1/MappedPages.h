// Picture-sized memory taken from the system in pages of its own and given back to it the moment
// it is freed, past the process's allocator.
//
// A 1920x1080 BGRA picture is 8 MB. Through malloc, the first such block freed raises glibc's mmap
// threshold above its size, and from then on every picture comes from the allocator's heaps: a
// picture freed there stays resident, in the arena of whichever thread made it, and in the editor's
// process the pictures of a few streams kept hundreds of MB that nothing used any more. The
// allocator's settings belong to the editor, so the plug-in keeps its large blocks out of it
// instead: each is an anonymous mapping of its own, unmapped when freed, and freeing one changes
// nothing in the allocator. Pictures are reused through their pools, so mapping is rare.
//
// A block costs whole pages: this is for pictures and blocks of their size. Any thread.
//
// What libraries under the plug-in free through malloc is another matter: GiveBackFreeHeapPages.
#pragma once

#include <cstddef>
#include <new>

namespace Tamsel {

// At least `byteCount` bytes (above 0), zeroed and page-aligned. Throws std::bad_alloc when the
// system refuses.
void* MapPages(size_t byteCount);

// Gives back what MapPages(byteCount) answered. Null does nothing.
void UnmapPages(void* pages, size_t byteCount) noexcept;

// Gives the whole pages inside freed heap blocks back to the system, in every arena of the process's
// allocator, and changes none of its settings. A stream's video encoder takes and frees over 100 MB
// through malloc on the pipeline's threads; glibc keeps what was freed resident in that thread's
// arena, where only another stream would use it again. Called once after a stream is torn down.
// Each arena's lock is held while its free blocks are walked: not for a thread that must not wait.
void GiveBackFreeHeapPages();

// A standard allocator on MapPages, for a vector that holds a picture's bytes.
template <typename T>
struct MappedPageAllocator {
  using value_type = T;

  MappedPageAllocator() = default;
  template <typename U>
  MappedPageAllocator(const MappedPageAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count == 0) return nullptr;
    if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(MapPages(count * sizeof(T)));
  }
  void deallocate(T* pages, size_t count) noexcept { UnmapPages(pages, count * sizeof(T)); }

  template <typename U>
  bool operator==(const MappedPageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace Tamsel
