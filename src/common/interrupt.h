#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace tarnwick {

// Lets the caller of a long operation stop it. The thread that started the
// operation polls: every so often (about every `kPeriod`) it runs the
// caller's check, which may look at things only that thread may touch (the
// binding asks the interpreter for pending signals). Once the check says
// stop, or anyone calls request_stop, the stop flag is set; worker threads
// only ever read that flag. An operation that sees it ends with
// interrupted_error() and no partial result.
//
// Nothing here knows who the caller is: the traversal and graph layers take
// an Interrupt and never a Python object.
class Interrupt {
 public:
  using Clock = std::chrono::steady_clock;
  using Check = std::function<bool()>;
  static constexpr Clock::duration kPeriod = std::chrono::milliseconds(50);

  // Never stops unless asked to.
  Interrupt() = default;
  explicit Interrupt(Check check) : check_(std::move(check)), last_(Clock::now()) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Any thread.
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }
  void request_stop() { stop_.store(true, std::memory_order_relaxed); }

  // The starting thread only, as often as it likes: reads the clock every
  // few calls and runs the check once a period has passed. True once the
  // operation is to stop.
  bool poll() {
    if (stop_requested()) return true;
    if (!check_ || ++calls_ < kCallsPerClockRead) return false;
    calls_ = 0;
    const auto now = Clock::now();
    if (now - last_ < kPeriod) return false;
    return check_now(now);
  }

  // The starting thread only: runs the check whatever the time (for a
  // thread that has just woken from a wait of one period).
  bool check_now(Clock::time_point now = Clock::now()) {
    if (stop_requested()) return true;
    if (!check_) return false;
    last_ = now;
    if (check_()) request_stop();
    return stop_requested();
  }

 private:
  // A clock read costs about as much as a short step of a search loop.
  static constexpr uint32_t kCallsPerClockRead = 16;

  Check check_;
  std::atomic<bool> stop_{false};
  // Used by the starting thread only.
  Clock::time_point last_{};
  uint32_t calls_ = 0;
};

// The error an interrupted operation ends with.
inline std::unexpected<Error> interrupted_error() { return fail("interrupted"); }

// Polls `interrupt` if there is one.
inline bool poll_interrupt(Interrupt* interrupt) { return interrupt != nullptr && interrupt->poll(); }
inline bool stop_requested(const Interrupt* interrupt) { return interrupt != nullptr && interrupt->stop_requested(); }

}  // namespace tarnwick

namespace tarnwick {

// The interrupt of the operation the current thread runs, for code whose
// signature carries none (the classic graph queries): set for the length
// of a call by an InterruptScope, absent otherwise.
inline thread_local Interrupt* current_interrupt = nullptr;

class InterruptScope {
 public:
  explicit InterruptScope(Interrupt& interrupt) : previous_(current_interrupt) { current_interrupt = &interrupt; }
  ~InterruptScope() { current_interrupt = previous_; }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  Interrupt* previous_;
};

// For loops over nodes: polls the current interrupt every 4096 steps.
inline bool interrupted_at(size_t step) { return (step & 0xFFF) == 0 && poll_interrupt(current_interrupt); }

}  // namespace tarnwick
