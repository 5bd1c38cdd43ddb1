// Whether memory is still mapped in the test process: memory given back to the system is not,
// memory that an allocator keeps for later is.
#pragma once

namespace Tamsel::Testing {

// Whether the page that holds `address` is mapped in this process.
bool IsPageMapped(const void* address);

}  // namespace Tamsel::Testing
