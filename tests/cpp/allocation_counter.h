#pragma once

// Replaces the global operator new/delete of the executable that includes
// it, counting allocations so that code paths can be shown to make none.
// Include from exactly one source file per executable.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tarnwick::testing {
inline std::atomic<uint64_t> g_allocations{0};
inline uint64_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace tarnwick::testing

// Allocation goes to malloc, so release goes to free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  tarnwick::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
