#include "common/block_cache.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace tarnwick {
namespace {

struct Cache {
  // Reserved whole, so that release never allocates.
  Cache() { blocks.reserve(BlockCache::kMaxBytes / BlockCache::kMinBytes); }
  std::mutex mutex;
  std::vector<BlockCache::Block> blocks;
  size_t bytes = 0;
};

// Never destroyed: buffers may be released while static objects are torn
// down at exit.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

BlockCache::Block BlockCache::allocate(size_t bytes) {
  if (bytes >= kMinBytes) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    // The smallest held block that fits, if it is not much larger: a
    // buffer that doubles asks for the same sizes search after search.
    auto best = c.blocks.end();
    for (auto it = c.blocks.begin(); it != c.blocks.end(); ++it) {
      if (it->bytes >= bytes && it->bytes / 2 <= bytes && (best == c.blocks.end() || it->bytes < best->bytes)) {
        best = it;
      }
    }
    if (best != c.blocks.end()) {
      Block block = *best;
      *best = c.blocks.back();
      c.blocks.pop_back();
      c.bytes -= block.bytes;
      return block;
    }
  }
  void* data = std::malloc(bytes);
  if (!data) {
    // What is held may be what the allocation lacks.
    clear();
    data = std::malloc(bytes);
    if (!data) throw std::bad_alloc();
  }
  return Block{data, bytes};
}

void BlockCache::release(Block block) noexcept {
  if (!block.data) return;
  if (block.bytes >= kMinBytes && block.bytes <= kMaxBytes) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    // Room is made by dropping the largest blocks held, the least likely
    // to fit what comes next.
    while (c.bytes + block.bytes > kMaxBytes && !c.blocks.empty()) {
      auto largest = std::max_element(c.blocks.begin(), c.blocks.end(),
                                      [](const Block& a, const Block& b) { return a.bytes < b.bytes; });
      if (largest->bytes <= block.bytes) break;
      c.bytes -= largest->bytes;
      std::free(largest->data);
      *largest = c.blocks.back();
      c.blocks.pop_back();
    }
    if (c.bytes + block.bytes <= kMaxBytes) {
      c.blocks.push_back(block);
      c.bytes += block.bytes;
      return;
    }
  }
  std::free(block.data);
}

void BlockCache::clear() noexcept {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  for (const Block& block : c.blocks) std::free(block.data);
  c.blocks.clear();
  c.bytes = 0;
}

size_t BlockCache::held_bytes() noexcept {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.bytes;
}

}  // namespace tarnwick
