#pragma once

#include <atomic>
#include <mutex>
#include <optional>

namespace tarnwick {

// A value computed on first use and then kept. Concurrent first readers
// wait for the one thread that computes it and then see the same value.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  // Moving is for handing a finished owner around (a freshly built graph);
  // it must not race with a first use.
  OnceCell(OnceCell&& other) noexcept {
    if (other.ready_.load(std::memory_order_acquire)) {
      value_ = std::move(other.value_);
      std::call_once(once_, [] {});
      ready_.store(true, std::memory_order_release);
    }
  }
  OnceCell& operator=(OnceCell&&) = delete;

  template <class Init>
  const T& get_or_init(Init&& init) const {
    std::call_once(once_, [&] {
      value_.emplace(init());
      ready_.store(true, std::memory_order_release);
    });
    return *value_;
  }

  // The value if some thread has finished computing it, else null.
  const T* get_if_ready() const {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

 private:
  mutable std::once_flag once_;
  mutable std::optional<T> value_;
  mutable std::atomic<bool> ready_{false};
};

}  // namespace tarnwick
