// Whether memory is still mapped in the test process: memory given back to the system is not,
// memory that an allocator keeps for later is.
#pragma once

namespace Tamsel::Testing {

// Whether the page that holds `address` is mapped in this process.
bool IsPageMapped(const void* address);

// Whether `address` is the first byte of a page, as the first byte of a block in pages of its own
// is.
bool IsPageStart(const void* address);

}  // namespace Tamsel::Testing
