// A library whose constructor drops a block, as the constructor of a library of ours could (the
// plug-in's static objects): LeakCheck_unittest.cpp has it loaded to see that the leak is reported.
#include <cstdlib>
#include <cstring>

namespace {

void* volatile sDropped = nullptr;

__attribute__((constructor)) void StaticDropABlockOnLoad() {
  sDropped = std::malloc(4096);
  std::memset(sDropped, 1, 4096);
  sDropped = nullptr;
}

}  // namespace
