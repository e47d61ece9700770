#pragma once

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "traversal/engine.h"
#include "traversal/pool.h"

namespace tarnwick {

// Levels this small are evaluated on the calling thread.
inline constexpr size_t kParallelFrontierPaths = 511;
inline constexpr size_t kParallelFrontierEdges = 8191;
// Depth-first searches asking for fewer paths than this run serially.
inline constexpr size_t kParallelMinPaths = 64;
// Seeds per pool thread the seeding phase aims for.
inline constexpr size_t kSeedsPerThread = 8;

namespace detail {

// The pool's hand-offs happen inside the TBB library, which ThreadSanitizer
// does not see when the library is not built for it. These annotations tell
// it what the pool guarantees: a task sees everything done before the
// parallel region, and everything a task did is seen after it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
struct PoolHandOff {
  char token = 0;
  void enter() { __tsan_release(&token); }
  void task_begin() { __tsan_acquire(&token); }
  void task_end() { __tsan_release(&token); }
  void leave() { __tsan_acquire(&token); }
};
#else
struct PoolHandOff {
  void enter() {}
  void task_begin() {}
  void task_end() {}
  void leave() {}
};
#endif

// The first error any task records; later ones are dropped.
class FirstError {
 public:
  void record(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_.emplace(std::move(error));
    failed_.store(true, std::memory_order_release);
  }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::optional<Error> take() { return std::move(error_); }

 private:
  std::mutex mutex_;
  std::optional<Error> error_;
  std::atomic<bool> failed_{false};
};

template <class S>
using EvalList = std::vector<std::pair<size_t, EdgeEval<S>>>;

// Runs `work` on the pool while the calling thread waits, waking once a
// period to run the interrupt's check: a stop is then seen within a period
// whatever the tasks are doing (a thread working through a long seed would
// not look up until it is done), and the tasks see the stop flag at their
// next step. The pool has a thread for every core, so the waiting thread
// costs no parallelism.
template <class F>
void run_on_pool(Interrupt* interrupt, F&& work) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr exception;
    PoolHandOff hand_off;  // the task sees what this thread did before it
  };
  // Shared with the task, which may still hold it after this returns.
  auto done = std::make_shared<Done>();
  done->hand_off.enter();
  global_pool().enqueue([done, &work] {
    done->hand_off.task_begin();
    try {
      work();
    } catch (...) {
      done->exception = std::current_exception();
    }
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  while (!done->cv.wait_for(lock, Interrupt::kPeriod, [&] { return done->done; })) {
    if (!interrupt) continue;
    lock.unlock();
    interrupt->check_now();
    lock.lock();
  }
  if (done->exception) std::rethrow_exception(done->exception);
}

}  // namespace detail

// One PathMarks per worker thread, reused by every slice or seed the thread
// runs: each holds a word per node, too much to allocate and zero per task.
// Users leave their marks zeroed.
using MarksPerThread = tbb::enumerable_thread_specific<PathMarks>;

inline MarksPerThread marks_per_thread(size_t node_count) {
  return MarksPerThread([node_count] { return PathMarks(node_count); });
}

namespace detail {

// Resets a PathMarks that move_to has used, on every way out of a scope.
template <class S>
struct MarksReset {
  PathMarks& marks;
  const Arena<S>& arena;
  ~MarksReset() { marks.reset(arena); }
};

// A contiguous slice of a level: its evaluations in frontier order and its
// counters. Slices are joined left first, so the whole list keeps frontier
// order exactly as the serial evaluation gives it.
template <class A>
struct FrontierSlice {
  const A& adapter;
  const Arena<typename A::State>& arena;
  std::span<const size_t> frontier;
  const RunOptions& config;
  FirstError& error;
  PoolHandOff& hand_off;
  MarksPerThread& marks;
  EvalList<typename A::State> evals;
  SearchStats stats;

  FrontierSlice(const A& a, const Arena<typename A::State>& ar, std::span<const size_t> f, const RunOptions& c,
                FirstError& e, PoolHandOff& h, MarksPerThread& m)
      : adapter(a), arena(ar), frontier(f), config(c), error(e), hand_off(h), marks(m) {}
  FrontierSlice(FrontierSlice& other, tbb::split)
      : adapter(other.adapter), arena(other.arena), frontier(other.frontier), config(other.config),
        error(other.error), hand_off(other.hand_off), marks(other.marks) {}

  void operator()(const tbb::blocked_range<size_t>& range) {
    hand_off.task_begin();
    evaluate(range);
    hand_off.task_end();
  }

  void evaluate(const tbb::blocked_range<size_t>& range) {
    PayloadCache cache;
    PathMarks& local = marks.local();
    MarksReset<typename A::State> reset{local, arena};
    for (size_t k = range.begin(); k != range.end(); ++k) {
      if (error.failed() || stop_requested(config.interrupt)) return;
      auto parent = eval_parent_into(adapter, arena, frontier[k], config, evals, cache, local);
      if (!parent) {
        error.record(std::move(parent).error());
        return;
      }
      stats.merge(*parent);
    }
  }

  void join(FrontierSlice& right) {
    hand_off.task_begin();
    evals.insert(evals.end(), std::make_move_iterator(right.evals.begin()),
                 std::make_move_iterator(right.evals.end()));
    stats.merge(right.stats);
    hand_off.task_end();
  }
};

}  // namespace detail

// `marks` outlives the level, so that a breadth-first search makes one
// array per thread rather than one per level and slice.
template <class A>
Result<std::pair<detail::EvalList<typename A::State>, SearchStats>> eval_frontier_parallel(
    const A& adapter, const Arena<typename A::State>& arena, std::span<const size_t> frontier,
    const RunOptions& config, MarksPerThread& marks) {
  detail::FirstError error;
  detail::PoolHandOff hand_off;
  detail::FrontierSlice<A> body(adapter, arena, frontier, config, error, hand_off, marks);
  hand_off.enter();
  detail::run_on_pool(config.interrupt,
                      [&] { tbb::parallel_reduce(tbb::blocked_range<size_t>(0, frontier.size()), body); });
  hand_off.leave();
  if (auto e = error.take()) return std::unexpected(std::move(*e));
  if (stop_requested(config.interrupt)) return interrupted_error();
  return std::pair{std::move(body.evals), body.stats};
}

template <class A>
Result<std::pair<detail::EvalList<typename A::State>, SearchStats>> eval_frontier_parallel(
    const A& adapter, const Arena<typename A::State>& arena, std::span<const size_t> frontier,
    const RunOptions& config) {
  auto marks = marks_per_thread(adapter.node_count());
  return eval_frontier_parallel(adapter, arena, frontier, config, marks);
}

// One unit of parallel depth-first work: a single path, start entry first,
// entry k's parent k - 1, whose last entry is the tip. Seeds share nothing.
template <class S>
struct DfsSeed {
  Arena<S> arena;
  size_t tip() const { return arena.size() - 1; }
};

// Evaluates every outgoing edge of entry i without changing the arena; the
// accepted ones are counted at once, although the caller appends them.
// `out` is cleared first; the caller keeps it between calls so that its
// room is reused. The caller has marked the path ending at i.
template <class A>
Status expand_task(const A& adapter, const RunOptions& config, const Arena<typename A::State>& arena, size_t i,
                   SearchStats& stats, PayloadCache& cache, PathMarks& marks,
                   std::vector<EdgeEval<typename A::State>>& out) {
  out.clear();
  const auto& entry = arena[i];
  TW_ASSIGN_OR_RETURN(size_t degree, adapter.out_degree(entry.node));
  out.reserve(degree);
  auto parent = [&]() -> const typename A::State& { return entry.state; };
  typename A::State next = entry.state;
  TW_RETURN_IF_ERROR(walk_edges(adapter, config, entry.node, parent, marks, stats, cache, next,
                                [&](EdgeRow e, NodeIndex d, bool stop) -> Result<Walk> {
                                  ++stats.accepted_edges;
                                  ++stats.path_entries;
                                  stats.max_depth = std::max<uint64_t>(stats.max_depth, entry.depth + 1);
                                  out.push_back(EdgeEval<typename A::State>{std::move(next), e, d, stop});
                                  return Walk::Continue;
                                }));
  return ok();
}

// Depth-first search of one seed on one thread. `found` counts finished
// paths across all tasks; a path is kept only while it stays below
// max_paths. Accepted edges are appended as they are evaluated, as in the
// serial search, rather than gathered first: the paths, their order and the
// counters come out the same, and each new state is moved once fewer.
// `marks` comes in with every count zero and leaves the same way. Only on
// the thread that started the search does a seed poll the interrupt;
// elsewhere it looks at the stop flag.
template <class A>
Result<TaskResult<typename A::Paths>> dfs_seed(const A& adapter, const RunOptions& config,
                                              DfsSeed<typename A::State> seed, std::atomic<uint64_t>& found,
                                              PathMarks& marks, bool on_starting_thread = false) {
  TaskResult<typename A::Paths> result;
  SearchStats& stats = result.stats;
  PayloadCache cache;
  auto& arena = seed.arena;
  detail::MarksReset<typename A::State> reset{marks, arena};
  const size_t limit = depth_limit(config);
  std::vector<size_t> stack{seed.tip()};
  while (!stack.empty()) {
    if (on_starting_thread ? poll_interrupt(config.interrupt) : stop_requested(config.interrupt)) {
      return interrupted_error();
    }
    const size_t i = stack.back();
    stack.pop_back();
    if (config.max_paths && found.load() >= *config.max_paths) continue;
    if (arena[i].depth >= limit) continue;
    auto on_stop = [&](size_t p, EdgeRow e, NodeIndex d, const typename A::State& state) -> Result<Walk> {
      ++stats.stopped_paths;
      // Without a cap nothing reads the count: leaving the shared line
      // alone keeps the tasks from trading it back and forth per path.
      if (!config.max_paths || found.fetch_add(1) < *config.max_paths) {
        TW_RETURN_IF_ERROR(adapter.append_path(result.paths, arena, p, e, d, state, config.intermediate_states));
      }
      return Walk::Continue;
    };
    TW_RETURN_IF_ERROR(detail::expand_depth_first(adapter, config, arena, i, stack, marks, stats, cache, on_stop));
  }
  return result;
}

// Runs every seed as one pool task; results come back in seed order
// whatever order the tasks finish in. The first error ends the search and
// seeds not yet started are skipped.
template <class A>
Result<std::vector<TaskResult<typename A::Paths>>> search_dfs_parallel(
    const A& adapter, const RunOptions& config, std::vector<DfsSeed<typename A::State>>& seeds,
    std::atomic<uint64_t>& found) {
  std::vector<TaskResult<typename A::Paths>> results(seeds.size());
  auto marks = marks_per_thread(adapter.node_count());
  detail::FirstError error;
  detail::PoolHandOff hand_off;
  hand_off.enter();
  detail::run_on_pool(config.interrupt, [&] {
    // One task per seed: seeds differ widely in size, and idle threads
    // balance the load by taking single seeds rather than chunks of them.
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, seeds.size(), 1),
        [&](const tbb::blocked_range<size_t>& range) {
          for (size_t k = range.begin(); k != range.end(); ++k) {
            if (error.failed()) return;
            hand_off.task_begin();
            auto r = dfs_seed(adapter, config, std::move(seeds[k]), found, marks.local());
            if (r) {
              results[k] = std::move(*r);
            } else {
              error.record(std::move(r).error());
            }
            hand_off.task_end();
          }
        },
        tbb::simple_partitioner());
  });
  hand_off.leave();
  if (auto e = error.take()) return std::unexpected(std::move(*e));
  if (stop_requested(config.interrupt)) return interrupted_error();
  return results;
}

namespace detail {

// A copy of the path ending at `index`, re-indexed as a seed.
template <class S>
DfsSeed<S> seed_of_path(const Arena<S>& arena, size_t index) {
  std::vector<size_t> chain;
  for (size_t at = index;; at = arena[at].parent) {
    chain.push_back(at);
    if (arena[at].is_start()) break;
  }
  DfsSeed<S> seed;
  seed.arena.reserve(chain.size());
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    PathEntry<S> entry = arena[*it];
    entry.parent = seed.arena.empty() ? PathEntry<S>::kNoParent : seed.arena.size() - 1;
    seed.arena.push_back(std::move(entry));
  }
  return seed;
}

template <class A>
Result<SearchOutput<typename A::Paths>> search_dfs_parallel_entry(const A& adapter, const RunOptions& config,
                                                                 size_t threads) {
  using S = typename A::State;
  std::deque<DfsSeed<S>> queue;
  SearchStats stats;
  for (const auto& id : config.start_nodes) {
    auto node = adapter.internal_node(id.view());
    if (!node) return fail("unknown start node " + id.display());
    TW_ASSIGN_OR_RETURN(auto state, adapter.initial_state());
    DfsSeed<S> seed;
    seed.arena.emplace_back(PathEntry<S>::kNoParent, PathEntry<S>::kNoEdge, 0, std::move(state), *node);
    queue.push_back(std::move(seed));
  }
  stats.start_nodes = stats.path_entries = config.start_nodes.size();
  Progress progress(config.progress, config.progress_output);
  progress.tick(stats);

  typename A::Paths results;
  const size_t limit = depth_limit(config);
  auto full = [&] { return config.max_paths && results.size() >= *config.max_paths; };

  // Seeding: breadth-first over the shallow part of the tree on this thread
  // until there are enough independent seeds.
  PayloadCache cache;
  PathMarks marks(adapter.node_count());
  std::vector<EdgeEval<S>> evals;
  while (queue.size() < kSeedsPerThread * threads && !full() && !queue.empty()) {
    if (poll_interrupt(config.interrupt)) return interrupted_error();
    DfsSeed<S> seed = std::move(queue.front());
    queue.pop_front();
    const size_t tip = seed.tip();
    if (seed.arena[tip].depth >= limit) continue;
    {
      auto on_path = marks.mark(seed.arena, tip);
      TW_RETURN_IF_ERROR(expand_task(adapter, config, seed.arena, tip, stats, cache, marks, evals));
    }
    for (auto& eval : evals) {
      if (eval.stop) {
        TW_RETURN_IF_ERROR(adapter.append_path(results, seed.arena, tip, eval.edge, eval.node, eval.state,
                                               config.intermediate_states));
        ++stats.stopped_paths;
        if (full()) break;
      } else {
        queue.push_back(seed_of_path(seed.arena, push_entry(seed.arena, tip, std::move(eval))));
      }
    }
  }
  std::vector<DfsSeed<S>> seeds(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  queue.clear();
  progress.tick(stats);
  if (full()) {
    results.truncate(*config.max_paths);
    progress.finish(stats);
    return SearchOutput<typename A::Paths>{std::move(results), stats};
  }

  std::atomic<uint64_t> found{results.size()};
  std::vector<TaskResult<typename A::Paths>> tasks;
  if (seeds.size() < threads) {
    for (auto& seed : seeds) {
      TW_ASSIGN_OR_RETURN(auto task, dfs_seed(adapter, config, std::move(seed), found, marks, true));
      tasks.push_back(std::move(task));
    }
  } else {
    TW_ASSIGN_OR_RETURN(tasks, search_dfs_parallel(adapter, config, seeds, found));
  }
  std::vector<typename A::Paths> parts;
  parts.reserve(tasks.size());
  for (auto& task : tasks) {
    stats.merge(task.stats);
    parts.push_back(std::move(task.paths));
  }
  results.append_all(parts);
  if (config.max_paths && results.size() > *config.max_paths) results.truncate(*config.max_paths);
  progress.finish(stats);
  return SearchOutput<typename A::Paths>{std::move(results), stats};
}

}  // namespace detail

// The engine entry: serial or parallel, depth-first or breadth-first,
// chosen from the options and the size of the worker pool.
template <class A>
Result<SearchOutput<typename A::Paths>> search(const A& adapter, RunOptions config) {
  TW_RETURN_IF_ERROR(check_run_options(config));
  if (!config.parallel) return search_serial(adapter, std::move(config));
  if (config.strategy == Strategy::Bfs) {
    std::optional<MarksPerThread> marks;  // made by the first parallel level
    std::optional<PathMarks> serial_marks;  // made by the first serial level
    return detail::search_bfs(
        adapter, config,
        [&](const auto& arena, std::span<const size_t> frontier, size_t total, auto& room) {
          if (frontier.size() <= kParallelFrontierPaths && total <= kParallelFrontierEdges) {
            if (!serial_marks) serial_marks.emplace(adapter.node_count());
            return eval_frontier_serial(adapter, arena, frontier, total, config, *serial_marks, &room);
          }
          if (!marks) marks.emplace(marks_per_thread(adapter.node_count()));
          return eval_frontier_parallel(adapter, arena, frontier, config, *marks);
        },
        [&](const auto& arena) {
          if (serial_marks) serial_marks->reset(arena);
        });
  }
  if (config.max_paths && *config.max_paths < kParallelMinPaths) return search_serial(adapter, std::move(config));
  const size_t threads = static_cast<size_t>(worker_thread_count());
  if (config.start_nodes.size() >= threads) return detail::search_dfs_parallel_entry(adapter, config, threads);
  return search_serial(adapter, std::move(config));
}

}  // namespace tarnwick
