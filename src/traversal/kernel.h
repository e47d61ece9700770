#pragma once

#include <absl/container/flat_hash_map.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "dsl/arrow_value.h"
#include "dsl/value.h"
#include "graph/ids.h"
#include "graph/repo.h"
#include "traversal/state_columns.h"
#include "traversal/stats.h"

namespace tarnwick {

// Per-worker memo of payload column readers, so that a kernel reading a
// column by name binds it once per worker rather than once per edge. Owned
// by one worker at a time; the borrow flags only catch re-entrant use.
class PayloadCache {
 public:
  enum class Table { Node, Edge };

  // The reader of `column` in `table` (the graph's node or edge payload),
  // bound on first use. A binding error is returned and nothing is cached.
  Result<dsl::ColumnReader> reader(Table which, const arrow::RecordBatch& table, std::string_view column);

 private:
  struct Map {
    absl::flat_hash_map<std::string, dsl::ColumnReader> readers;
    int borrows = 0;  // > 0 shared, -1 exclusive
  };
  Map nodes_;
  Map edges_;
};

// What a kernel sees for one edge. Holds references only; built by the
// adapter for each kernel call.
template <class S>
struct EdgeCtx {
  const Repo& graph;
  const S& state;  // the parent's state for visit/next_state, the new one for stop
  PayloadCache& cache;
  NodeIndex src;
  NodeIndex dest;
  EdgeRow edge;

  // The edge payload column `column` at this edge as an unsigned integer;
  // absent for a null cell.
  Result<std::optional<uint64_t>> edge_u64(std::string_view column) const;
};

// Null -> absent; non-negative integers and integral floats up to 2^64 ->
// the number; anything else fails with a message naming the value.
Result<std::optional<uint64_t>> as_u64(dsl::Value value);

// The per-edge logic of a search, over a state type S. One kernel object is
// read by every worker of a parallel search at once and never changes.
template <class K>
concept Kernel = requires(const K& kernel, const EdgeCtx<typename K::State>& ctx, const typename K::State& state) {
  typename K::State;
  requires std::copy_constructible<typename K::State>;
  { kernel.initial_state() } -> std::same_as<Result<typename K::State>>;
  { kernel.visit(ctx) } -> std::same_as<Result<bool>>;
  { kernel.next_state(ctx) } -> std::same_as<Result<typename K::State>>;
  { kernel.stop(ctx) } -> std::same_as<Result<bool>>;
  { kernel.state_row(state) } -> std::same_as<StateRow>;
};

// One node of the engine's append-only path tree. A path is named by the
// index of its last entry; parent links lead back to its start entry.
template <class S>
struct PathEntry {
  static constexpr size_t kNoParent = std::numeric_limits<size_t>::max();
  static constexpr EdgeRow kNoEdge = std::numeric_limits<EdgeRow>::max();

  PathEntry(size_t parent_, EdgeRow edge_, size_t depth_, S state_, NodeIndex node_)
      : parent(parent_), depth(depth_), state(std::move(state_)), edge(edge_), node(node_) {}

  // Wide fields first and the two 32-bit ones together: no padding, so
  // that an arena of millions of entries wastes nothing.
  size_t parent = kNoParent;  // kNoParent for a start entry
  size_t depth = 0;           // edges from the start node
  S state;
  EdgeRow edge = kNoEdge;  // the edge from the parent's node; kNoEdge for a start entry
  NodeIndex node = 0;

  bool is_start() const { return parent == kNoParent; }
};

// One accepted edge evaluation.
template <class S>
struct EdgeEval {
  S state;  // the new state
  EdgeRow edge;
  NodeIndex node;  // the destination
  bool stop;
};

// One result path with external ids, as PathSet::path reads it back. The
// id views borrow from the set's id columns.
struct GraphPath {
  std::vector<GraphId> nodes;  // start first; one more than edges
  std::vector<GraphId> edges;
  StateRow state;  // the final state
  // One row per entry of the path, start first, ending with `state`; only
  // when requested.
  std::optional<std::vector<StateRow>> intermediate_states;
};

// What one unit of parallel depth-first work produced; P is the adapter's
// path container.
template <class P>
struct TaskResult {
  P paths;  // in the order found
  SearchStats stats;
};

// A kernel's visit answer for an edge, worked out before the edge's turn
// together with its siblings (see visit_batch below). Ask where the kernel
// could not answer ahead: visit is then asked in the edge's turn, so that
// its errors come in edge order. Ordered as Program::Truth. Open and Stop
// are for whole edges worked out ahead (see BatchEdgeKernel below): visit
// admits the edge, and its new state leaves the path open or ends it.
enum class Visit : uint8_t { No, Yes, Ask, Open, Stop };

// A kernel that can answer visit for several edges leaving one node with
// one parent state at once, never failing:
//   static constexpr size_t kVisitBatch;  // most edges per call
//   bool batches_visit() const;           // whether it is worth calling
//   void visit_batch(const Repo&, const State& parent, NodeIndex src, const NodeIndex* dests,
//                    const EdgeRow* edges, size_t n, Visit* out) const;
template <class K>
concept BatchVisitKernel = Kernel<K> && requires(const K& kernel, const Repo& graph, const typename K::State& state,
                                                 const NodeIndex* dests, const EdgeRow* edges, Visit* out) {
  { K::kVisitBatch } -> std::convertible_to<size_t>;
  { kernel.batches_visit() } -> std::same_as<bool>;
  kernel.visit_batch(graph, state, NodeIndex{}, dests, edges, size_t{}, out);
};

// A kernel that can work out whole edges (visit, next_state, stop) for
// several edges leaving one node with one parent state at once, never
// failing: each edge's answer in out[k] (No, or Open or Stop with its new
// state in states[k]), or what is left to the edge's turn: Ask, or Yes
// where visit is known to admit it.
//   static constexpr size_t kEdgeBatch;  // most edges per call
//   bool batches_edges() const;          // whether it is worth calling
//   void edge_batch(const Repo&, const State& parent, NodeIndex src, const NodeIndex* dests,
//                   const EdgeRow* edges, size_t n, Visit* out, State* states) const;
template <class K>
concept BatchEdgeKernel = Kernel<K> && requires(const K& kernel, const Repo& graph, const typename K::State& state,
                                                const NodeIndex* dests, const EdgeRow* edges, Visit* out,
                                                typename K::State* states) {
  { K::kEdgeBatch } -> std::convertible_to<size_t>;
  { kernel.batches_edges() } -> std::same_as<bool>;
  kernel.edge_batch(graph, state, NodeIndex{}, dests, edges, size_t{}, out, states);
};

// One batch of sibling edges, in adjacency order, as an adapter hands it to
// the engine: each edge's answer worked out ahead (see BatchEdgeKernel).
template <class S>
struct EdgeBatch {
  static constexpr uint32_t kMaxSize = 64;

  const EdgeRow* edges;
  const NodeIndex* dests;
  const Visit* known;
  const S* states;  // the new states of edges known Open or Stop
  uint32_t size;    // at most kMaxSize
};

// What became of an edge the kernel was asked about.
enum class Verdict : uint8_t { Reject, Open, Stop };

// Runs visit, next_state and stop for one edge in that order: Reject when
// visit rejects the edge, else the new state in `out` and whether it ends
// the path. `known` is visit's answer when it was worked out ahead. `out`
// is any state on entry, and holds no meaning after a rejected edge.
//
// The new state goes to the caller's `out` rather than back in the result:
// a result holding a state and a flag or two is copied whole, with wide
// moves, just after its parts were written with narrow ones, and such a
// move waits for the stores to reach the cache (a store-forwarding stall)
// on every accepted edge.
template <Kernel K>
[[gnu::always_inline]] inline Result<Verdict> eval_edge(const K& kernel, const Repo& graph, NodeIndex src,
                                                        EdgeRow edge, NodeIndex dest, const typename K::State& parent,
                                                        PayloadCache& cache, Visit known, typename K::State& out) {
  using S = typename K::State;
  if (known == Visit::No) return Verdict::Reject;
  EdgeCtx<S> ctx{graph, parent, cache, src, dest, edge};
  if constexpr (requires { kernel.edge_into(ctx, out); }) {
    // The kernel takes the whole edge in one step.
    if (known == Visit::Ask) return kernel.edge_into(ctx, out);
  }
  if (known == Visit::Ask) {
    TW_ASSIGN_OR_RETURN(bool admitted, kernel.visit(ctx));
    if (!admitted) return Verdict::Reject;
  }
  if constexpr (requires { kernel.accept_into(ctx, out); }) {
    // next_state and stop in one step.
    TW_ASSIGN_OR_RETURN(bool stop, kernel.accept_into(ctx, out));
    return stop ? Verdict::Stop : Verdict::Open;
  } else if constexpr (requires { kernel.next_state_into(ctx, out); }) {
    TW_RETURN_IF_ERROR(kernel.next_state_into(ctx, out));
  } else {
    Result<S> next = kernel.next_state(ctx);
    if (!next) return std::unexpected(std::move(next).error());
    out = std::move(*next);
  }
  EdgeCtx<S> after{graph, out, cache, src, dest, edge};
  TW_ASSIGN_OR_RETURN(bool stop, kernel.stop(after));
  return stop ? Verdict::Stop : Verdict::Open;
}

// The same, with the new state and the stop flag returned: absent when
// visit rejects the edge.
template <Kernel K>
Result<std::optional<std::pair<typename K::State, bool>>> eval_edge(const K& kernel, const Repo& graph,
                                                                   NodeIndex src, EdgeRow edge, NodeIndex dest,
                                                                   const typename K::State& parent,
                                                                   PayloadCache& cache, Visit known = Visit::Ask) {
  using Out = std::optional<std::pair<typename K::State, bool>>;
  typename K::State next = parent;
  TW_ASSIGN_OR_RETURN(Verdict verdict, eval_edge(kernel, graph, src, edge, dest, parent, cache, known, next));
  if (verdict == Verdict::Reject) return Out();
  return Out(std::in_place, std::move(next), verdict == Verdict::Stop);
}

template <class S>
Result<std::optional<uint64_t>> EdgeCtx<S>::edge_u64(std::string_view column) const {
  TW_ASSIGN_OR_RETURN(auto reader, cache.reader(PayloadCache::Table::Edge, *graph.edge_payload(), column));
  TW_ASSIGN_OR_RETURN(auto value, reader.value(edge));
  return as_u64(std::move(value));
}

}  // namespace tarnwick
