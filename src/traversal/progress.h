#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "traversal/stats.h"

namespace tarnwick {

// Reports how far a search has got on standard error: a self-overwriting
// line with a spinner on a terminal, a plain line every few seconds
// otherwise. Disabled, every call is one comparison.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Progress(bool enabled);

  // At most one line, and only once `interval` has passed since the last.
  void tick(const SearchStats& stats) {
    if (!interval_) return;
    tick_enabled(stats);
  }
  // The final line; called only when the search succeeded.
  void finish(const SearchStats& stats);

 private:
  void tick_enabled(const SearchStats& stats);

  std::optional<Clock::duration> interval_;  // absent: disabled
  Clock::time_point start_{};
  Clock::time_point last_{};
  uint64_t ticks_ = 0;
  bool plain_ = false;
};

}  // namespace tarnwick
