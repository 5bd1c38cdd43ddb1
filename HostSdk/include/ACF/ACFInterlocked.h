// Atomic reference-count steps for objects that count their own references.
#pragma once

#include <atomic>
#include <cstdint>

// Both answer the new value.
inline int32_t ACFInterlockedIncrement(std::atomic<int32_t>& value) noexcept {
  // Taking a reference needs no ordering: the caller already holds one.
  return value.fetch_add(1, std::memory_order_relaxed) + 1;
}

inline int32_t ACFInterlockedDecrement(std::atomic<int32_t>& value) noexcept {
  // Release so that every use happens before the destruction that the last step triggers, acquire
  // so that the destroying thread sees them.
  return value.fetch_sub(1, std::memory_order_acq_rel) - 1;
}
