#pragma once


#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "traversal/config.h"
#include "traversal/kernel.h"
#include "traversal/progress.h"
#include "traversal/stats.h"

namespace tarnwick {

// The engine is written once over an adapter type A, which provides:
//   using State; using Paths;  (the container of result paths: size(),
//                               truncate(n), append(Paths&&))
//   std::optional<NodeIndex> internal_node(GraphId) const;
//   Result<State> initial_state() const;
//   Result<size_t> out_degree(NodeIndex) const;
//   size_t node_count() const;
//   Status prefetch_outgoing(std::span<const NodeIndex>) const;
//   Status for_each_outgoing(NodeIndex, F f) const;  f(EdgeRow, NodeIndex) -> Result<Walk>
//   Result<Verdict> eval_edge(NodeIndex, EdgeRow, NodeIndex, const State& parent, PayloadCache&,
//                             Visit known, State& out) const;  (see tarnwick::eval_edge)
//   Status append_path(Paths&, const Arena<State>&, size_t parent, EdgeRow, NodeIndex,
//                      const State&, bool intermediate_states) const;  (parent's path and one edge)
// and optionally, to answer visit ahead for batches of sibling edges:
//   Status for_each_outgoing_visit(NodeIndex, P parent, F f) const;  f(EdgeRow, NodeIndex, Visit)
// or whole edges:
//   bool batches_edges() const;
//   Status for_each_edge_batch(NodeIndex, P parent, G g) const;  g(const EdgeBatch<State>&) -> Result<Walk>
// Templates, not virtual calls: the per-edge path is inlined end to end.

enum class Walk { Continue, Stop };

template <class S>
using Arena = std::vector<PathEntry<S>>;



// P is the adapter's path container.
template <class P>
struct SearchOutput {
  P paths;
  SearchStats stats;
};

template <class S>
struct InitialArena {
  Arena<S> arena;
  std::deque<size_t> queue;
  SearchStats stats;
};

// One start entry per listed start id, in the caller's order (duplicates
// included); an unknown id fails before anything else is done.
template <class A>
Result<InitialArena<typename A::State>> initial_arena(const A& adapter, const std::vector<OwnedGraphId>& starts) {
  InitialArena<typename A::State> out;
  out.arena.reserve(starts.size());
  for (const auto& id : starts) {
    auto node = adapter.internal_node(id.view());
    if (!node) return fail("unknown start node " + id.display());
    TW_ASSIGN_OR_RETURN(auto state, adapter.initial_state());
    out.queue.push_back(out.arena.size());
    out.arena.emplace_back(PathEntry<typename A::State>::kNoParent, PathEntry<typename A::State>::kNoEdge, 0,
                           std::move(state), *node);
  }
  out.stats.start_nodes = out.stats.path_entries = starts.size();
  return out;
}

template <class S>
size_t push_entry(Arena<S>& arena, size_t parent, S&& state, EdgeRow edge, NodeIndex node) {
  if (parent >= arena.size()) invariant_failed("path entry parent out of range");
  const size_t index = arena.size();
  const size_t depth = arena[parent].depth + 1;
  arena.emplace_back(parent, edge, depth, std::move(state), node);
  return index;
}

// Calls f(state) for each state along the path of arena entry `parent`
// (`depth` entries deep counting `last`), start first, then for `last`:
// the intermediate states of a path reported from its parent.
template <class S, class F>
void for_each_step(const Arena<S>& arena, size_t parent, size_t depth, const S& last, F&& f) {
  std::vector<size_t> chain(depth);
  size_t at = parent;
  for (size_t i = depth; i-- > 0; at = arena[at].parent) chain[i] = at;
  for (size_t i : chain) f(arena[i].state);
  f(last);
}

template <class S>
size_t push_entry(Arena<S>& arena, size_t parent, EdgeEval<S>&& eval) {
  return push_entry(arena, parent, std::move(eval.state), eval.edge, eval.node);
}

// How often each node occurs on the path being expanded, in an array
// indexed by node: marked by walking the path once per expanded entry and
// unmarked the same way, so that the revisit check of each edge is one load
// with no hashing or allocation. One per worker. A byte per node (the
// revisit rule keeps counts within kMaxRevisits + 1): on a graph of a
// million nodes the array stays in the core's cache and is allocated and
// cleared in a fraction of the time of wider counts; the search of such a
// graph ran 1.35x faster serially and 1.7x in parallel for it.
class PathMarks {
 public:
  explicit PathMarks(size_t node_count) : counts_(node_count, 0) {}

  // Marks the path ending at `index` for the life of the returned scope.
  template <class S>
  class Scope {
   public:
    Scope(PathMarks& marks, const Arena<S>& arena, size_t index) : marks_(marks), arena_(arena), index_(index) {
      walk(+1);
    }
    ~Scope() { walk(-1); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    void walk(int delta) {
      for (size_t at = index_;; at = arena_[at].parent) {
        marks_.counts_[arena_[at].node] += delta;
        if (arena_[at].is_start()) break;
      }
    }
    PathMarks& marks_;
    const Arena<S>& arena_;
    size_t index_;
  };

  template <class S>
  Scope<S> mark(const Arena<S>& arena, size_t index) {
    return Scope<S>(*this, arena, index);
  }

  // Moves the marks from the path of the previous call (none at first) to
  // the path ending at `index`, touching only the entries the two paths do
  // not share: a depth-first search mostly steps to a child or a sibling,
  // so this is O(1) per expanded entry instead of O(depth). Every call on
  // one PathMarks must name the same arena, and entries of the previous
  // path must still be in it.
  template <class S>
  void move_to(const Arena<S>& arena, size_t index) {
    size_t to = PathEntry<S>::kNoParent;  // mark up to, not including, this entry
    if (tip_ != kNone) {
      to = index;
      size_t from = tip_;
      while (arena[from].depth > arena[to].depth) from = unmark(arena, from);
      while (arena[to].depth > arena[from].depth) to = arena[to].parent;  // marked below
      while (from != to) {
        from = unmark(arena, from);
        to = arena[to].parent;
        if (from == PathEntry<S>::kNoParent || to == PathEntry<S>::kNoParent) break;
      }
    }
    // Mark from the new tip up to the shared part (all of the path at first).
    for (size_t at = index; at != to; at = arena[at].parent) {
      ++counts_[arena[at].node];
      if (arena[at].is_start()) break;
    }
    tip_ = index;
  }

  // Unmarks move_to's current path, leaving every count zero for the next
  // user; `arena` is the one move_to was given.
  template <class S>
  void reset(const Arena<S>& arena) {
    if (tip_ == kNone) return;
    for (size_t at = tip_; at != PathEntry<S>::kNoParent;) at = unmark(arena, at);
    tip_ = kNone;
  }

  void prefetch(NodeIndex node) const { __builtin_prefetch(&counts_[node]); }

  // The revisit rule: an edge into `node` may be evaluated while the node
  // occurs on the path at most `max_revisits` times.
  bool allows(NodeIndex node, size_t max_revisits) const { return counts_[node] <= max_revisits; }

 private:
  static constexpr size_t kNone = std::numeric_limits<size_t>::max();

  template <class S>
  size_t unmark(const Arena<S>& arena, size_t at) {
    --counts_[arena[at].node];
    return arena[at].parent;
  }

  std::vector<uint8_t> counts_;
  size_t tip_ = kNone;  // move_to's current path
};

inline size_t depth_limit(const RunOptions& config) {
  return config.max_depth.value_or(std::numeric_limits<size_t>::max());
}

// Starts the loads the expansion of `node` will make (each edge's
// destination mark and whatever the adapter's kernel reads), when the
// adapter offers it: on a graph larger than the cache these are misses,
// which then overlap rather than come one after another.
template <class A>
inline void prefetch_expansion(const A& adapter, NodeIndex node, const PathMarks& marks) {
  if constexpr (requires { adapter.prefetch_expansion(node, marks); }) adapter.prefetch_expansion(node, marks);
}

// Starts loading the adjacency of a node about to be expanded.
template <class A>
inline void prefetch_node(const A& adapter, NodeIndex node) {
  if constexpr (requires { adapter.prefetch_node(node); }) adapter.prefetch_node(node);
}

template <class A>
inline void prefetch_adjacency(const A& adapter, NodeIndex node) {
  if constexpr (requires { adapter.prefetch_adjacency(node); }) adapter.prefetch_adjacency(node);
}

// The edge step every strategy takes for an edge (e, d) leaving `node`:
// the revisit rule, then the kernel. Reject when the edge is skipped or
// rejected (both counted here); otherwise the new state is in `out` (any
// state on entry) and the verdict says whether it ends the path. `known` is
// visit's answer when the adapter worked it out ahead (walk_outgoing);
// nothing of it is counted until the edge's turn, so an edge answered ahead
// but never reached leaves no trace.
template <class A>
[[gnu::always_inline]] inline Result<Verdict> edge_step(const A& adapter, const RunOptions& config, NodeIndex node,
                                                        const typename A::State& state, EdgeRow e, NodeIndex d,
                                                        const PathMarks& marks, SearchStats& stats,
                                                        PayloadCache& cache, Visit known, typename A::State& out) {
  if (!marks.allows(d, config.max_revisits)) {
    ++stats.skipped_revisits;
    return Verdict::Reject;
  }
  ++stats.evaluated_edges;
  Result<Verdict> verdict = adapter.eval_edge(node, e, d, state, cache, known, out);
  if (verdict && *verdict == Verdict::Reject) ++stats.rejected_edges;
  return verdict;
}

// Walks the out-edges of `node` in adjacency order as f(e, d, visit), with
// visit answered ahead for whole batches of edges where the adapter can
// (they share the parent state `parent()`), Visit::Ask otherwise. The
// revisit marks must not change during the walk: the batch is answered
// before its edges' revisit checks, which only decide whether the answer is
// used.
template <class A, class Parent, class F>
Status walk_outgoing(const A& adapter, NodeIndex node, Parent&& parent, F&& f) {
  if constexpr (requires { adapter.for_each_outgoing_visit(node, parent, f); }) {
    return adapter.for_each_outgoing_visit(node, parent, f);
  } else {
    return adapter.for_each_outgoing(node, [&](EdgeRow e, NodeIndex d) { return f(e, d, Visit::Ask); });
  }
}

namespace detail {

// One batch of edges worked out ahead, for walk_edges. The counters of the
// whole batch are taken first, without a branch per edge; then only the
// edges not rejected ahead are taken one by one, in order. Branching on
// every edge's answer here would repeat the branch the kernel already took
// for it, with no history to predict it by: a second misprediction for
// most unpredictable edges. Should on_accept stop the walk, the edges after
// it are uncounted again, so the counters are as if taken edge by edge.
template <class A, class Parent, class OnAccept>
[[gnu::always_inline]] inline Result<Walk> take_batch(const A& adapter, const RunOptions& config, NodeIndex node,
                                                      Parent& parent, const EdgeBatch<typename A::State>& batch,
                                                      const PathMarks& marks, SearchStats& stats, PayloadCache& cache,
                                                      typename A::State& next, OnAccept& on_accept) {
  if (batch.size > EdgeBatch<typename A::State>::kMaxSize) invariant_failed("edge batch larger than its maximum");
  const uint32_t n = batch.size;
  auto counts = [&](uint32_t from, uint32_t& live_count, uint8_t* live) {
    uint64_t evaluated = 0;
    uint64_t rejected = 0;
    for (uint32_t k = from; k < n; ++k) {
      const bool allowed = marks.allows(batch.dests[k], config.max_revisits);
      const bool admitted = batch.known[k] != Visit::No;
      if (live != nullptr) {
        live[live_count] = static_cast<uint8_t>(k);
        live_count += admitted;
      }
      evaluated += allowed;
      rejected += allowed & !admitted;
    }
    return std::pair{evaluated, rejected};
  };
  uint8_t live[EdgeBatch<typename A::State>::kMaxSize];
  uint32_t live_count = 0;
  const auto [evaluated, rejected] = counts(0, live_count, live);
  stats.skipped_revisits += n - evaluated;
  stats.evaluated_edges += evaluated;
  stats.rejected_edges += rejected;
  for (uint32_t j = 0; j < live_count; ++j) {
    const uint32_t k = live[j];
    const NodeIndex d = batch.dests[k];
    const EdgeRow e = batch.edges[k];
    if (!marks.allows(d, config.max_revisits)) continue;
    const Visit known = batch.known[k];
    Verdict verdict = known == Visit::Stop ? Verdict::Stop : Verdict::Open;
    if (known >= Visit::Open) {
      next = batch.states[k];
    } else {
      // Left to its turn: visit (when not known) and the rest, as one at a time.
      TW_ASSIGN_OR_RETURN(verdict, adapter.eval_edge(node, e, d, parent(), cache, known, next));
      if (verdict == Verdict::Reject) {
        ++stats.rejected_edges;
        continue;
      }
    }
    TW_ASSIGN_OR_RETURN(Walk walk, on_accept(e, d, verdict == Verdict::Stop));
    if (walk == Walk::Stop) {
      uint32_t unused = 0;
      const auto [after_evaluated, after_rejected] = counts(k + 1, unused, nullptr);
      stats.skipped_revisits -= (n - k - 1) - after_evaluated;
      stats.evaluated_edges -= after_evaluated;
      stats.rejected_edges -= after_rejected;
      return Walk::Stop;
    }
  }
  return Walk::Continue;
}

}  // namespace detail

// Walks the out-edges of `node` in adjacency order, each through the
// revisit rule and the kernel as edge_step does, and hands each accepted one
// to on_accept(e, d, stop), its new state in `next`: on_accept says whether
// to go on. `parent()` gives the parent state (see walk_outgoing). Where the
// adapter works out whole edges ahead, it does so a batch at a time (see
// detail::take_batch).
template <class A, class Parent, class OnAccept>
[[gnu::always_inline]] inline Status walk_edges(const A& adapter, const RunOptions& config, NodeIndex node,
                                               Parent&& parent, const PathMarks& marks, SearchStats& stats,
                                               PayloadCache& cache, typename A::State& next, OnAccept&& on_accept) {
  using S = typename A::State;
  if constexpr (requires {
                  adapter.batches_edges();
                  adapter.for_each_edge_batch(node, parent,
                                              [](const EdgeBatch<S>&) -> Result<Walk> { return Walk::Continue; });
                }) {
    if (adapter.batches_edges()) {
      // Inlined: called once a batch, it reloaded everything the walk holds
      // and cost the expression kernels 6% of a search.
      auto take = [&](const EdgeBatch<S>& batch) __attribute__((always_inline)) -> Result<Walk> {
        return detail::take_batch(adapter, config, node, parent, batch, marks, stats, cache, next, on_accept);
      };
      return adapter.for_each_edge_batch(node, parent, take);
    }
  }
  return walk_outgoing(adapter, node, parent, [&](EdgeRow e, NodeIndex d, Visit known) -> Result<Walk> {
    TW_ASSIGN_OR_RETURN(Verdict verdict,
                        edge_step(adapter, config, node, parent(), e, d, marks, stats, cache, known, next));
    if (verdict == Verdict::Reject) return Walk::Continue;
    return on_accept(e, d, verdict == Verdict::Stop);
  });
}

// Evaluates the outgoing edges of entry p into `out` (accepted ones only).
// The arena is not changed, so every evaluation of a level sees the same
// arena. `marks` moves to p's path; use one PathMarks per level (or per
// slice of one) and nothing else on it.
template <class A>
Result<SearchStats> eval_parent_into(const A& adapter, const Arena<typename A::State>& arena, size_t p,
                                     const RunOptions& config,
                                     std::vector<std::pair<size_t, EdgeEval<typename A::State>>>& out,
                                     PayloadCache& cache, PathMarks& marks) {
  SearchStats stats;
  const auto& entry = arena[p];
  if (entry.depth >= depth_limit(config)) return stats;
  TW_ASSIGN_OR_RETURN(size_t degree, adapter.out_degree(entry.node));
  // Grow geometrically: a slice of a parallel level starts without the
  // level's total reserved, and exact reserves would copy it per parent.
  if (out.capacity() < out.size() + degree) out.reserve(std::max(out.size() + degree, 2 * out.capacity()));
  // A level's parents come in arena order, so consecutive ones mostly
  // share all but their last entry.
  marks.move_to(arena, p);
  prefetch_expansion(adapter, entry.node, marks);
  auto parent = [&]() -> const typename A::State& { return entry.state; };
  typename A::State next = entry.state;
  TW_RETURN_IF_ERROR(walk_edges(adapter, config, entry.node, parent, marks, stats, cache, next,
                                [&](EdgeRow e, NodeIndex d, bool stop) -> Result<Walk> {
                                  out.emplace_back(p, EdgeEval<typename A::State>{std::move(next), e, d, stop});
                                  return Walk::Continue;
                                }));
  return stats;
}

// `marks` is reused across levels and keeps the last parent's path marked:
// the next level's first parent is mostly its child, so a long chain costs
// O(1) per level instead of a walk of the whole path (or a fresh array of a
// word per node) per level.
// `room`, when given, is a list from an earlier level whose memory is
// reused when it is large enough: a level's list can be hundreds of
// megabytes, and a fresh one per level is mapped, faulted in page by page
// and unmapped again each time.
template <class A>
Result<std::pair<std::vector<std::pair<size_t, EdgeEval<typename A::State>>>, SearchStats>> eval_frontier_serial(
    const A& adapter, const Arena<typename A::State>& arena, std::span<const size_t> frontier, size_t total_degree,
    const RunOptions& config, PathMarks& marks,
    std::vector<std::pair<size_t, EdgeEval<typename A::State>>>* room = nullptr) {
  PayloadCache cache;
  std::vector<std::pair<size_t, EdgeEval<typename A::State>>> evals;
  if (room != nullptr) {
    if (room->capacity() >= total_degree) {
      evals = std::move(*room);
      evals.clear();
    } else {
      // Released before the larger list is made: growing it would hold
      // both at once.
      *room = {};
    }
  }
  evals.reserve(total_degree);
  SearchStats stats;
  Status status = ok();
  for (size_t p : frontier) {
    // Runs on the thread that started the search, which may poll.
    if (poll_interrupt(config.interrupt)) {
      status = interrupted_error();
      break;
    }
    auto parent_stats = eval_parent_into(adapter, arena, p, config, evals, cache, marks);
    if (!parent_stats) {
      status = std::unexpected(std::move(parent_stats).error());
      break;
    }
    stats.merge(*parent_stats);
  }
  if (!status) {
    marks.reset(arena);
    return std::unexpected(std::move(status).error());
  }
  return std::pair{std::move(evals), stats};
}

template <class A>
Result<std::pair<std::vector<std::pair<size_t, EdgeEval<typename A::State>>>, SearchStats>> eval_frontier_serial(
    const A& adapter, const Arena<typename A::State>& arena, std::span<const size_t> frontier, size_t total_degree,
    const RunOptions& config) {
  PathMarks marks(adapter.node_count());
  auto out = eval_frontier_serial(adapter, arena, frontier, total_degree, config, marks);
  marks.reset(arena);
  return out;
}

namespace detail {

inline void count_append(SearchStats& stats, size_t depth) {
  ++stats.accepted_edges;
  ++stats.path_entries;
  stats.max_depth = std::max<uint64_t>(stats.max_depth, depth);
}

// The breadth-first arena without the entries no open path and no later
// result can reach: prefixes all of whose extensions finished or were
// rejected (finished paths, reported from their parents, never enter it).
// Each entry counts its
// children still open; an entry whose count drops to zero after its
// expansion is dead, and so on up its path. When dead entries make up half
// of the arena, the live ones are moved down, in order, so that parents
// still precede children and a level's entries stay in arena order.
template <class S>
class BfsArena {
 public:
  explicit BfsArena(Arena<S>&& arena, size_t min_compact = 4096)
      : arena_(std::move(arena)), open_children_(arena_.size(), 0), min_compact_(min_compact) {}

  Arena<S>& entries() { return arena_; }
  const Arena<S>& entries() const { return arena_; }

  // An open path: finished ones are never kept.
  size_t push(size_t parent, EdgeEval<S>&& eval) {
    const size_t j = push_entry(arena_, parent, std::move(eval));
    open_children_.push_back(0);
    ++open_children_[parent];
    return j;
  }

  // The level's parents have been expanded: those left without open
  // children die, and their ancestors with them.
  void expanded(std::span<const size_t> parents) {
    for (size_t p : parents) {
      for (size_t at = p; at != PathEntry<S>::kNoParent && open_children_[at] == 0;) {
        open_children_[at] = kDead;
        ++dead_;
        at = arena_[at].parent;
        if (at != PathEntry<S>::kNoParent) --open_children_[at];
      }
    }
  }

  // Compacts when worthwhile; `frontier` (the open paths) is renumbered,
  // and `before()` runs first, while the old indices are still valid.
  template <class Before>
  void maybe_compact(std::vector<size_t>& frontier, Before&& before) {
    if (frontier.empty() || dead_ < min_compact_ || 2 * dead_ < arena_.size()) return;
    before(arena_);
    // Kept between compactions: a fresh one, as large as the arena, had
    // every page faulted in again each time.
    std::vector<size_t>& remap = remap_;
    remap.assign(arena_.size(), PathEntry<S>::kNoParent);
    size_t to = 0;
    for (size_t from = 0; from < arena_.size(); ++from) {
      if (open_children_[from] == kDead) continue;
      remap[from] = to;
      if (to != from) {
        arena_[to] = std::move(arena_[from]);
        open_children_[to] = open_children_[from];
      }
      if (!arena_[to].is_start()) arena_[to].parent = remap[arena_[to].parent];
      ++to;
    }
    arena_.erase(arena_.begin() + static_cast<std::ptrdiff_t>(to), arena_.end());
    open_children_.resize(to);
    for (size_t& f : frontier) f = remap[f];
    dead_ = 0;
  }

 private:
  static constexpr uint32_t kDead = std::numeric_limits<uint32_t>::max();
  Arena<S> arena_;
  std::vector<uint32_t> open_children_;  // kDead once nothing can reach the entry
  std::vector<size_t> remap_;  // old index to new, while compacting
  size_t min_compact_;  // fewer dead entries than this are not worth a pass
  size_t dead_ = 0;
};

// Expands entry i depth-first, for the serial search and every parallel
// seed alike: moves the marks to i's path, drops the finished entries after
// i, then walks i's edges in adjacency order and appends each accepted one.
// Open paths go on `stack`; `on_stop(i, edge, node, state)` takes each
// finished one, i's path and one more edge, and says whether to go on.
template <class A, class Stack, class OnStop>
Status expand_depth_first(const A& adapter, const RunOptions& config, Arena<typename A::State>& arena, size_t i,
                          Stack& stack, PathMarks& marks, SearchStats& stats, PayloadCache& cache,
                          OnStop&& on_stop) {
  const NodeIndex node = arena[i].node;
  TW_RETURN_IF_ERROR(adapter.out_degree(node));
  // The marks move first: they still read the previous path's entries.
  marks.move_to(arena, i);
  // The stack holds increasing indices, so every entry after i belongs to a
  // subtree already finished: its paths were materialised when they stopped
  // and no open entry descends from it. Dropping those entries keeps the
  // arena at the size of the open paths instead of every accepted edge of
  // the search.
  arena.erase(arena.begin() + static_cast<std::ptrdiff_t>(i) + 1, arena.end());
  // The entry below i on the stack is expanded once i's subtree is done:
  // its adjacency bounds were asked for when it was pushed, so its lists
  // can be asked for now, well ahead.
  if (!stack.empty()) prefetch_adjacency(adapter, arena[stack.back()].node);
  prefetch_expansion(adapter, node, marks);
  const size_t child_depth = arena[i].depth + 1;
  const size_t limit = depth_limit(config);
  // arena[i] is read afresh for every edge and batch: appends may move the
  // arena.
  auto parent = [&]() -> const typename A::State& { return arena[i].state; };
  // Each accepted edge's new state is built here, then moved into the arena
  // or reported.
  typename A::State next = arena[i].state;
  // A finished path is reported from i, not kept. Out of the walk's loop:
  // inlined there, the report's call and arguments cost a search with few
  // results a tenth of its time.
  auto report = [&](EdgeRow e, NodeIndex d) __attribute__((noinline)) -> Result<Walk> {
    return on_stop(i, e, d, next);
  };
  // Inlined into the adapter's walk even where the kernel's edge step is
  // large: a call per edge cost the expression kernels 6% of a search.
  auto on_accept = [&](EdgeRow e, NodeIndex d, bool stop) __attribute__((always_inline)) -> Result<Walk> {
    if (!stop && child_depth >= limit) {
      // Neither expandable nor reportable: counted as appended, not kept,
      // and its adjacency is not asked for.
      count_append(stats, child_depth);
      return Walk::Continue;
    }
    count_append(stats, child_depth);
    if (!stop) [[likely]] {
      const size_t j = push_entry(arena, i, std::move(next), e, d);
      // The last child pushed is the next one expanded.
      prefetch_node(adapter, d);
      stack.push_back(j);
      return Walk::Continue;
    }
    return report(e, d);
  };
  Status walked = walk_edges(adapter, config, node, parent, marks, stats, cache, next, on_accept);
  // The next expansion is the last child pushed: its adjacency bounds were
  // asked for when it was pushed, so its lists can be asked for now.
  if (walked && !stack.empty()) prefetch_adjacency(adapter, arena[stack.back()].node);
  return walked;
}

template <class A>
Result<SearchOutput<typename A::Paths>> search_dfs(const A& adapter, const RunOptions& config) {
  using S = typename A::State;
  TW_ASSIGN_OR_RETURN(auto init, initial_arena(adapter, config.start_nodes));
  Arena<S>& arena = init.arena;
  std::deque<size_t>& stack = init.queue;
  SearchStats& stats = init.stats;
  Progress progress(config.progress, config.progress_output);
  PayloadCache cache;
  PathMarks marks(adapter.node_count());
  typename A::Paths results;
  const size_t limit = depth_limit(config);
  auto full = [&] { return config.max_paths && results.size() >= *config.max_paths; };

  while (!stack.empty()) {
    if (poll_interrupt(config.interrupt)) return interrupted_error();
    const size_t i = stack.back();
    stack.pop_back();
    progress.tick(stats);
    if (arena[i].depth >= limit) continue;  // dropped: neither expanded nor reported
    auto on_stop = [&](size_t p, EdgeRow e, NodeIndex d, const S& state) -> Result<Walk> {
      TW_RETURN_IF_ERROR(adapter.append_path(results, arena, p, e, d, state, config.intermediate_states));
      ++stats.stopped_paths;
      return full() ? Walk::Stop : Walk::Continue;
    };
    TW_RETURN_IF_ERROR(expand_depth_first(adapter, config, arena, i, stack, marks, stats, cache, on_stop));
    if (full()) break;
  }
  if (config.max_paths && results.size() > *config.max_paths) results.truncate(*config.max_paths);
  progress.finish(stats);
  return SearchOutput<typename A::Paths>{std::move(results), stats};
}

// Evaluates one breadth-first level on this thread parent by parent,
// handing each parent's evaluations to take(p, eval) (Result<bool>: true
// once the search is finished) as soon as they are made, rather than
// listing the whole level first: a large level's list outgrows the cache,
// and every evaluation was written to it only to be read back. The search
// returns what it would from the list. Each parent's statistics are added
// to `stats`; once take has finished the search or failed, the rest of the
// level is still evaluated, so that its statistics count and its errors
// are raised, but nothing more is taken; an evaluation error anywhere in
// the level comes before an error of take. True when take finished the
// search.
template <class A, class Take>
Result<bool> eval_frontier_taking(const A& adapter, const BfsArena<typename A::State>& tree,
                                  std::span<const size_t> frontier, const RunOptions& config, PathMarks& marks,
                                  SearchStats& stats, Take&& take) {
  PayloadCache cache;
  std::vector<std::pair<size_t, EdgeEval<typename A::State>>> evals;  // one parent's
  bool finished = false;
  Status taken = ok();
  for (size_t p : frontier) {
    if (poll_interrupt(config.interrupt)) return interrupted_error();
    evals.clear();
    // Read afresh for each parent: take appends to the arena.
    TW_ASSIGN_OR_RETURN(SearchStats parent_stats,
                        eval_parent_into(adapter, tree.entries(), p, config, evals, cache, marks));
    stats.merge(parent_stats);
    for (auto& [q, eval] : evals) {
      if (finished || !taken) break;
      auto took = take(q, eval);
      if (!took) {
        taken = std::unexpected(std::move(took).error());
      } else {
        finished = *took;
      }
    }
  }
  TW_RETURN_IF_ERROR(taken);
  return finished;
}

// For search_bfs: each level evaluated on this thread with `marks`, each
// parent's evaluations taken at once (see eval_frontier_taking).
struct ByParent {
  PathMarks& marks;
};

// `eval_level(arena, frontier, total_degree, room)` evaluates one level
// (`room`: the previous level's list, for its memory), as the parallel
// search does; or it is a ByParent. `forget_arena(arena)` is told before
// the arena is renumbered: path marks kept between levels must be reset
// then.
template <class A, class LevelEval, class Forget>
Result<SearchOutput<typename A::Paths>> search_bfs(const A& adapter, const RunOptions& config, LevelEval&& eval_level,
                                                  Forget&& forget_arena) {
  using S = typename A::State;
  TW_ASSIGN_OR_RETURN(auto init, initial_arena(adapter, config.start_nodes));
  BfsArena<S> tree(std::move(init.arena));
  SearchStats& stats = init.stats;
  std::vector<size_t> frontier(init.queue.begin(), init.queue.end());
  Progress progress(config.progress, config.progress_output);
  typename A::Paths results;
  std::vector<NodeIndex> nodes;
  std::vector<size_t> next;
  std::vector<std::pair<size_t, EdgeEval<S>>> room;
  const size_t limit = depth_limit(config);
  // Appends one evaluation of the level, in list order; true once the
  // results hold max_paths paths, cut to that many.
  auto take = [&](size_t p, EdgeEval<S>& eval) -> Result<bool> {
    const bool stop = eval.stop;
    const size_t depth = tree.entries()[p].depth + 1;
    if (!stop && depth >= limit) {
      // Neither expandable nor reportable: counted as appended, not kept.
      count_append(stats, depth);
      return false;
    }
    count_append(stats, depth);
    if (!stop) {
      next.push_back(tree.push(p, std::move(eval)));
      return false;
    }
    // A finished path is reported from its parent and not kept.
    TW_RETURN_IF_ERROR(
        adapter.append_path(results, tree.entries(), p, eval.edge, eval.node, eval.state, config.intermediate_states));
    ++stats.stopped_paths;
    if (config.max_paths && results.size() >= *config.max_paths) {
      results.truncate(*config.max_paths);
      return true;
    }
    return false;
  };

  while (!frontier.empty()) {
    if (poll_interrupt(config.interrupt)) return interrupted_error();
    progress.tick(stats);
    const Arena<S>& arena = tree.entries();
    nodes.clear();
    for (size_t p : frontier) nodes.push_back(arena[p].node);
    TW_RETURN_IF_ERROR(adapter.prefetch_outgoing(nodes));
    size_t total = 0;
    for (NodeIndex n : nodes) {
      TW_ASSIGN_OR_RETURN(size_t degree, adapter.out_degree(n));
      total += degree;
    }
    next.clear();
    bool finished = false;
    if constexpr (std::is_same_v<std::decay_t<LevelEval>, ByParent>) {
      TW_ASSIGN_OR_RETURN(finished, eval_frontier_taking(adapter, tree, std::span<const size_t>(frontier), config,
                                                         eval_level.marks, stats, take));
    } else {
      TW_ASSIGN_OR_RETURN(auto level, eval_level(arena, std::span<const size_t>(frontier), total, room));
      stats.merge(level.second);
      for (auto& [p, eval] : level.first) {
        TW_ASSIGN_OR_RETURN(finished, take(p, eval));
        if (finished) break;
      }
      room = std::move(level.first);
    }
    if (finished) break;
    tree.expanded(frontier);
    std::swap(frontier, next);
    tree.maybe_compact(frontier, forget_arena);
  }
  progress.finish(stats);
  return SearchOutput<typename A::Paths>{std::move(results), stats};
}

}  // namespace detail

inline Status check_run_options(const RunOptions& config) {
  if (config.max_revisits > kMaxRevisits) return fail(cat("max_revisits above ", kMaxRevisits, " is not supported"));
  return ok();
}

// Grows paths from the start nodes on this thread, depth-first or
// breadth-first, and returns the finished ones in a reproducible order.
template <class A>
Result<SearchOutput<typename A::Paths>> search_serial(const A& adapter, RunOptions config) {
  TW_RETURN_IF_ERROR(check_run_options(config));
  if (config.strategy == Strategy::Bfs) {
    PathMarks marks(adapter.node_count());
    return detail::search_bfs(adapter, config, detail::ByParent{marks},
                              [&](const auto& arena) { marks.reset(arena); });
  }
  return detail::search_dfs(adapter, config);
}

}  // namespace tarnwick
