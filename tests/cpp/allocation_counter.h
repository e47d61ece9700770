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
// Every non-aligned form is replaced, so that whatever form allocates, the
// matching form releases (the standard library mixes them, e.g. nothrow
// new with plain delete in temporary buffers).
namespace tarnwick::testing {
inline void* counted_malloc(size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace tarnwick::testing

void* operator new(size_t size) {
  if (void* p = tarnwick::testing::counted_malloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* p = tarnwick::testing::counted_malloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return tarnwick::testing::counted_malloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return tarnwick::testing::counted_malloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
