// Replies, events and errors of xcb belong to the caller, who frees them with free().
#pragma once

#include <cstdlib>
#include <memory>

namespace Tamsel {

struct XcbFreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};

template <typename T>
using XcbReplyUp = std::unique_ptr<T, XcbFreeDeleter>;

}  // namespace Tamsel
