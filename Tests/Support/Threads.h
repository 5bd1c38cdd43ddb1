// The threads of the test process, as the kernel lists them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace Tamsel::Testing {

// The kernel's name (at most 15 bytes) of every thread of this process.
std::vector<std::string> ListThreadNames();

// A thread that was joined a moment ago may still be listed: the kernel wakes the joining thread
// before it has taken the ended one out of /proc. Lists the threads until `isSettled` accepts the
// list or `patience` has passed, and returns the last list; a thread that really stays is in it.
std::vector<std::string> ListThreadNamesOnceSettled(
    const std::function<bool(const std::vector<std::string>&)>& isSettled,
    std::chrono::milliseconds patience = std::chrono::seconds(5));

// The kernel's name of the calling thread.
std::string CurrentThreadName();

}  // namespace Tamsel::Testing
