#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tarnwick {

// A fixed number of cells, each empty until filled once, after which its
// value never moves or changes: references handed out stay valid for the
// life of the array. Safe to read and fill from several threads (one
// filler wins, the others see its value).
//
// Sized for one cell per node or edge of a large graph of which a search
// touches a small part: an empty cell costs one byte, and storage for
// values is allocated in blocks only where cells are filled, so that a
// lazy store stays near the size of the topology.
template <class T>
class SetOnceCells {
 public:
  explicit SetOnceCells(size_t size)
      : size_(size), ready_(size), blocks_((size + kBlock - 1) / kBlock) {}
  ~SetOnceCells() {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      T* block = blocks_[b].load(std::memory_order_relaxed);
      if (!block) continue;
      for (size_t i = 0; i < kBlock; ++i) {
        const size_t at = b * kBlock + i;
        if (at < size_ && ready_[at].load(std::memory_order_relaxed)) block[i].~T();
      }
      ::operator delete(block, std::align_val_t(alignof(T)));
    }
  }
  SetOnceCells(const SetOnceCells&) = delete;
  SetOnceCells& operator=(const SetOnceCells&) = delete;

  size_t size() const { return size_; }

  // The value of cell i, or null while it is empty. i < size().
  const T* get(size_t i) const {
    if (!ready_[i].load(std::memory_order_acquire)) return nullptr;
    return &blocks_[i / kBlock].load(std::memory_order_relaxed)[i % kBlock];
  }

  // Fills cell i with make() unless it is filled already; returns the
  // cell's value either way. make() runs at most once per cell and under
  // the fill lock, so it must not fill cells of this array itself.
  template <class Make>
  const T& get_or_fill(size_t i, Make&& make) {
    if (const T* v = get(i)) return *v;
    std::lock_guard lock(fill_);
    if (const T* v = get(i)) return *v;
    T* slot = block(i / kBlock) + i % kBlock;
    new (slot) T(make());
    ready_[i].store(1, std::memory_order_release);
    ++filled_;
    return *slot;
  }

  // Fills cell i with `value` unless it is filled already (then the cell
  // keeps its value).
  const T& fill(size_t i, T value) {
    return get_or_fill(i, [&]() -> T { return std::move(value); });
  }

  bool filled(size_t i) const { return ready_[i].load(std::memory_order_acquire) != 0; }

  // Cells filled so far.
  size_t filled_count() const {
    std::lock_guard lock(fill_);
    return filled_;
  }

 private:
  static constexpr size_t kBlock = 256;

  T* block(size_t b) {
    T* existing = blocks_[b].load(std::memory_order_relaxed);
    if (existing) return existing;
    auto* fresh = static_cast<T*>(::operator new(sizeof(T) * kBlock, std::align_val_t(alignof(T))));
    blocks_[b].store(fresh, std::memory_order_relaxed);  // published by the ready flag's release
    return fresh;
  }

  size_t size_;
  std::vector<std::atomic<uint8_t>> ready_;
  std::vector<std::atomic<T*>> blocks_;
  mutable std::mutex fill_;
  size_t filled_ = 0;
};

}  // namespace tarnwick
