#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "traversal/stats.h"

namespace tarnwick {

// Somewhere else than standard error for the lines, such as an
// interpreter's own error stream. Called only on the thread that runs the
// search's main loop.
struct ProgressOutput {
  std::function<void(std::string_view)> write;
  bool terminal = false;  // the terminal form (spinner) rather than plain lines
};

// Reports how far a search has got on standard error: a self-overwriting
// line with a spinner on a terminal, a plain line every few seconds
// otherwise. Disabled, every call is one comparison.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // Lines go to `output` when given, else to standard error.
  explicit Progress(bool enabled, const ProgressOutput* output = nullptr);

  // At most one line, and only once `interval` has passed since the last.
  void tick(const SearchStats& stats) {
    if (!interval_) return;
    tick_enabled(stats);
  }
  // The final line; called only when the search succeeded.
  void finish(const SearchStats& stats);

 private:
  void tick_enabled(const SearchStats& stats);
  void write(const std::string& text) const;

  std::optional<Clock::duration> interval_;  // absent: disabled
  Clock::time_point start_{};
  Clock::time_point last_{};
  uint64_t ticks_ = 0;
  bool plain_ = false;
  const ProgressOutput* output_ = nullptr;
};

}  // namespace tarnwick
