#pragma once

#include <cstddef>

namespace tarnwick {

// Large blocks of memory for result buffers, kept for reuse once freed.
//
// A search of a hundred thousand result paths writes some ten megabytes of
// buffers. Freed, blocks that large go back to the operating system (glibc
// unmaps or trims them), and the next search pays a page fault for every
// page it writes again: a quarter of the cost of producing its results.
// Kept here instead, up to kMaxBytes in all, they are handed out again
// with their pages in place. Small blocks go straight to malloc, which
// keeps those itself. Thread-safe.
class BlockCache {
 public:
  // Below this a block is malloc's business.
  static constexpr size_t kMinBytes = size_t{256} << 10;
  // What the cache holds at most, in blocks nobody uses.
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  struct Block {
    void* data;
    size_t bytes;  // at least what was asked for
  };

  // A block of at least `bytes` (> 0). Throws std::bad_alloc, having
  // freed every block held first.
  static Block allocate(size_t bytes);
  // Returns a block that allocate handed out (null data is ignored).
  static void release(Block block) noexcept;
  // Frees every block held.
  static void clear() noexcept;
  // Bytes held now; for tests.
  static size_t held_bytes() noexcept;
};

}  // namespace tarnwick
