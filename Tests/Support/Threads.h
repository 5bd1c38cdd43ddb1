// The threads of the test process, as the kernel lists them.
#pragma once

#include <string>
#include <vector>

namespace Tamsel::Testing {

// The kernel's name (at most 15 bytes) of every thread of this process.
std::vector<std::string> ListThreadNames();

// The kernel's name of the calling thread.
std::string CurrentThreadName();

}  // namespace Tamsel::Testing
