#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "common/block_cache.h"

namespace tarnwick {

// Whether a T may be moved to another address by copying its bytes (and
// the old bytes then forgotten, not destroyed). True of trivially copyable
// types; a type with no pointers into itself may say so too.
template <class T>
inline constexpr bool kTriviallyRelocatable = std::is_trivially_copyable_v<T>;

// A growable array for the buffers of search results, which are filled by
// appending, millions of small appends a second. Unlike std::vector:
// - new room is left for the caller to fill (extend), not zeroed first;
// - growing moves the elements by memcpy, T being trivially relocatable;
// - large blocks come from, and go back to, the BlockCache, so that a
//   search does not fault in afresh the pages the previous one freed;
// - each append asks for the memory a few lines ahead (prefetch_ahead).
template <class T>
class FlatBuffer {
  static_assert(kTriviallyRelocatable<T>);

 public:
  FlatBuffer() = default;
  FlatBuffer(std::initializer_list<T> values) {
    reserve(values.size());
    for (const T& v : values) push_back(v);
  }
  FlatBuffer(const FlatBuffer& other) { *this = other; }
  FlatBuffer(FlatBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  FlatBuffer& operator=(const FlatBuffer& other) {
    if (this != &other) {
      truncate(0);
      reserve(other.size_);
      if constexpr (std::is_trivially_copyable_v<T>) {
        if (other.size_) std::memcpy(static_cast<void*>(data_), other.data_, other.size_ * sizeof(T));
        size_ = other.size_;
      } else {
        for (const T& v : other) push_back(v);
      }
    }
    return *this;
  }
  FlatBuffer& operator=(FlatBuffer&& other) noexcept {
    if (this != &other) {
      free_all();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~FlatBuffer() { free_all(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  operator std::span<const T>() const { return {data_, size_}; }

  // Room for `n` more elements at the end, for the caller to fill at once:
  // trivially copyable elements only, since nothing is constructed.
  T* extend(size_t n)
    requires std::is_trivially_copyable_v<T>
  {
    if (capacity_ - size_ < n) grow(size_ + n);
    T* at = data_ + size_;
    size_ += n;
    prefetch_ahead(at);
    return at;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) [[unlikely]] return emplace_grown(std::forward<Args>(args)...);
    T* at = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
    prefetch_ahead(at);
    return *at;
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  // Copies `values` after these.
  void append(std::span<const T> values)
    requires std::is_trivially_copyable_v<T>
  {
    if (values.empty()) return;
    // The values may be these buffer's own, which growing moves.
    const bool own = values.data() >= data_ && values.data() < data_ + size_;
    const size_t from = own ? static_cast<size_t>(values.data() - data_) : 0;
    T* to = extend(values.size());
    std::memcpy(static_cast<void*>(to), own ? data_ + from : values.data(), values.size() * sizeof(T));
  }
  // Moves `other`'s elements after these, leaving it empty.
  void append(FlatBuffer&& other) {
    if (other.empty()) return;
    if (empty() && capacity_ < other.capacity_) {
      *this = std::move(other);
      return;
    }
    reserve(size_ + other.size_);
    std::memcpy(static_cast<void*>(data_ + size_), static_cast<const void*>(other.data_), other.size_ * sizeof(T));
    size_ += other.size_;
    other.size_ = 0;  // relocated, not to be destroyed there
  }
  // Keeps the first `n` elements (fewer only).
  void truncate(size_t n) {
    if (n >= size_) return;
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (size_t i = n; i < size_; ++i) data_[i].~T();
    }
    size_ = n;
  }
  void reserve(size_t n) {
    if (n > capacity_) reallocate(n);
  }

 private:
  // `args` may refer to an element of this buffer, which growing moves: the
  // new element is made first.
  template <class... Args>
  [[gnu::noinline]] T& emplace_grown(Args&&... args) {
    T value(std::forward<Args>(args)...);
    grow(size_ + 1);
    T* at = ::new (static_cast<void*>(data_ + size_)) T(std::move(value));
    ++size_;
    return *at;
  }
  // Asks for the line some way past `at` for writing. A search that
  // produces results writes several buffers at once, in small steps, to
  // lines no longer (or never) in the cache: each such store waits for its
  // line, the stores queue up behind it, and the search stalls on them.
  // Asked for ahead, the lines are there when written. (A prefetch past
  // the end of the block is harmless: it never faults.)
  static void prefetch_ahead(const T* at) {
    __builtin_prefetch(reinterpret_cast<const char*>(at) + kPrefetchBytes, 1, 3);
  }
  static constexpr size_t kPrefetchBytes = 512;

  void grow(size_t needed) {
    size_t capacity = capacity_ < 16 ? 16 : capacity_ * 2;
    if (capacity < needed) capacity = needed;
    reallocate(capacity);
  }
  void reallocate(size_t capacity) {
    if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    BlockCache::Block block = BlockCache::allocate(capacity * sizeof(T));
    if (size_) std::memcpy(block.data, static_cast<const void*>(data_), size_ * sizeof(T));
    BlockCache::release({data_, capacity_ * sizeof(T)});
    data_ = static_cast<T*>(block.data);
    capacity_ = block.bytes / sizeof(T);
  }
  void free_all() {
    truncate(0);
    BlockCache::release({data_, capacity_ * sizeof(T)});
    data_ = nullptr;
    capacity_ = 0;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tarnwick
