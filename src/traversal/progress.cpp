/*
 * Builds the progress status line from elapsed seconds and three SearchStats counters, throttled
 * by the interval chosen at construction. Construction decides once between plain lines and the
 * self-overwriting terminal form. Lines go to the output's write callback, or to standard error
 * when there is none.
 */
#include "traversal/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tarnwick {

namespace {

constexpr const char* kSpinner[8] = {"\u28FE", "\u28FD", "\u28FB", "\u28BF", "\u287F", "\u28DF", "\u28EF", "\u28F7"};

std::string status(double seconds, const SearchStats& stats) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.1fs  edges %llu  accepted %llu  paths %llu", seconds,
                static_cast<unsigned long long>(stats.evaluated_edges),
                static_cast<unsigned long long>(stats.accepted_edges),
                static_cast<unsigned long long>(stats.stopped_paths));
  return buf;
}

double seconds_between(Progress::Clock::time_point from, Progress::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// One locked write, so that a line is not interleaved with other output of
// the process. Errors are ignored: they never affect the search.
void write_stderr(const std::string& text) {
  flockfile(stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

}  // namespace

Progress::Progress(bool enabled, const ProgressOutput* output) {
  if (!enabled) return;
  output_ = output;
  plain_ = output ? !output->terminal : isatty(STDERR_FILENO) == 0;
  interval_ = plain_ ? std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(5))
                     : std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(100));
  start_ = Clock::now();
  // Setting last_ one interval back makes the first tick write at once rather than after a full
  // interval.
  last_ = start_ - *interval_;
}

void Progress::tick_enabled(const SearchStats& stats) {
  const auto now = Clock::now();
  if (now - last_ < *interval_) return;
  last_ = now;
  const std::string text = status(seconds_between(start_, now), stats);
  if (plain_) {
    write("tarnwick search: " + text + "\n");
  } else {
    // The carriage return puts the cursor back so each line overwrites the last. The spinner frame
    // advances with each written line and wraps after 8.
    write(std::string("\r") + kSpinner[ticks_ % 8] + " " + text);
  }
  ++ticks_;
}

void Progress::finish(const SearchStats& stats) {
  if (!interval_) return;
  const std::string text = status(seconds_between(start_, Clock::now()), stats);
  if (plain_) {
    write("tarnwick search done: " + text + "\n");
  } else {
    // Returns to the line start and erases the spinner line with the ANSI erase-line sequence
    // before writing the closing line and a newline.
    write("\r\x1b[2K\u2713 " + text + "\n");
  }
}

void Progress::write(const std::string& text) const {
  if (output_ && output_->write) {
    output_->write(text);
  } else {
    write_stderr(text);
  }
}

}  // namespace tarnwick
