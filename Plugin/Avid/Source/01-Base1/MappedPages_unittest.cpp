#include "01-Base1/MappedPages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "Support/SanitizedBuild.h"

namespace Tamsel {
namespace {

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t sizePages = 0;
  size_t residentPages = 0;
  statm >> sizePages >> residentPages;
  return residentPages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// What an encoder does on a pipeline thread: many blocks below malloc's mapping threshold, used and
// freed, between blocks that stay in use, so that the arena cannot shrink from its top by itself.
// glibc keeps the freed pages resident until they are handed back.
TEST(MappedPagesTest, FreedHeapPagesOfAnotherThreadGoBackToTheSystem) {
  if (Testing::kIsSanitizedBuild) GTEST_SKIP() << "a sanitizer's allocator replaces the system's here";
  constexpr size_t kBlockBytes = 64 * 1024;
  constexpr size_t kBlockCount = 1024;  // 64 MiB
  std::vector<void*> kept;
  std::thread encoder([&] {
    std::vector<void*> blocks;
    for (size_t i = 0; i < kBlockCount; i++) {
      blocks.push_back(std::malloc(kBlockBytes));
      kept.push_back(std::malloc(64));
      ASSERT_NE(blocks.back(), nullptr);
      std::memset(blocks.back(), 1, kBlockBytes);
    }
    for (void* block : blocks) std::free(block);
  });
  encoder.join();

  const size_t before = ResidentBytes();
  GiveBackFreeHeapPages();
  const size_t after = ResidentBytes();
  for (void* block : kept) std::free(block);
  EXPECT_GE(before - std::min(before, after), kBlockCount * kBlockBytes * 3 / 4)
      << "resident " << before / 1024 << " KiB before, " << after / 1024 << " KiB after";
}

}  // namespace
}  // namespace Tamsel
