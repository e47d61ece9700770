#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "graph/repo.h"
#include "traversal/engine.h"
#include "traversal/parallel.h"
#include "traversal/kernel.h"
#include "traversal/path_set.h"
#include "traversal/state_columns.h"

namespace tarnwick {

// Connects the engine to the in-memory graph and a kernel. Owns nothing;
// shared read-only by every worker of a search.
template <Kernel K>
class GraphSearchAdapter {
 public:
  using State = typename K::State;
  using Paths = PathSet;

  GraphSearchAdapter(const Repo& graph, const K& kernel)
      : graph_(graph), kernel_(kernel), ids_(ExternalIds::of(graph.identity())),
        node_count_(graph.identity().node_count()), edge_count_(graph.identity().edge_count()),
        prefetches_(expansion_bytes(node_count_, edge_count_) > kPrefetchBytes) {}

  std::optional<NodeIndex> internal_node(GraphId id) const { return graph_.internal_node(id); }
  Result<State> initial_state() const { return kernel_.initial_state(); }

  size_t node_count() const { return graph_.node_count(); }

  Result<size_t> out_degree(NodeIndex node) const {
    const auto& offsets = graph_.csr().offsets;
    return static_cast<size_t>(offsets[node + 1] - offsets[node]);
  }

  Status prefetch_outgoing(std::span<const NodeIndex>) const { return ok(); }

  // A node's out-edges: slots [begin, end) of `rows` and `targets`. Taken
  // into locals by the walks: their callbacks write memory, so the
  // compiler would otherwise reload them through the graph every edge.
  struct Adjacency {
    uint32_t begin;
    uint32_t end;
    const EdgeRow* rows;
    const NodeIndex* targets;
  };
  Adjacency adjacency(NodeIndex node) const {
    const Csr& csr = graph_.csr();
    return {csr.offsets[node], csr.offsets[node + 1], csr.edge_rows.data(), csr.targets.data()};
  }

  // Issues, for every out-edge of `node`, the loads its evaluation will
  // make: the destination's path mark and the cells the kernel reads. Not
  // on a graph small enough for them to hit the cache anyway (see
  // kPrefetchBytes).
  void prefetch_expansion(NodeIndex node, const PathMarks& marks) const {
    if (!prefetches_) return;
    const auto [begin, end, rows, targets] = adjacency(node);
    for (uint32_t slot = begin; slot < end; ++slot) {
      marks.prefetch(targets[slot]);
      if constexpr (requires { kernel_.prefetch_edge(node, rows[slot], targets[slot]); }) {
        kernel_.prefetch_edge(node, rows[slot], targets[slot]);
      }
    }
  }

  void prefetch_node(NodeIndex node) const { __builtin_prefetch(&graph_.csr().offsets[node]); }
  void prefetch_adjacency(NodeIndex node) const {
    const Csr& csr = graph_.csr();
    const uint32_t begin = csr.offsets[node];
    __builtin_prefetch(csr.targets.data() + begin);
    __builtin_prefetch(csr.edge_rows.data() + begin);
  }

  template <class F>
  Status for_each_outgoing(NodeIndex node, F&& f) const {
    const auto [begin, end, rows, targets] = adjacency(node);
    for (uint32_t slot = begin; slot < end; ++slot) {
      TW_ASSIGN_OR_RETURN(Walk walk, f(rows[slot], targets[slot]));
      if (walk == Walk::Stop) break;
    }
    return ok();
  }

  // A batch costs about as much as three edges asked one at a time, so
  // fewer edges than this (a small node, the tail of a large one) are asked
  // edge by edge.
  static constexpr uint32_t kMinVisitBatch = 4;

  // for_each_outgoing, with visit worked out ahead for each batch of
  // edges when the kernel can (Visit::Ask otherwise): f(e, d, visit).
  // `parent()` gives the parent state; it is asked again for each batch,
  // since f may move it.
  template <class Parent, class F>
  Status for_each_outgoing_visit(NodeIndex node, Parent&& parent, F&& f) const {
    if constexpr (BatchVisitKernel<K>) {
      const auto [begin, end, rows, targets] = adjacency(node);
      if (kernel_.batches_visit() && end - begin >= kMinVisitBatch) {
        constexpr uint32_t kBatch = static_cast<uint32_t>(K::kVisitBatch);
        Visit known[kBatch];
        for (uint32_t at = begin; at < end; at += kBatch) {
          const uint32_t n = std::min(kBatch, end - at);
          if (n >= kMinVisitBatch) {
            kernel_.visit_batch(graph_, parent(), node, targets + at, rows + at, n, known);
          } else {
            std::fill_n(known, n, Visit::Ask);
          }
          for (uint32_t k = 0; k < n; ++k) {
            TW_ASSIGN_OR_RETURN(Walk walk, f(rows[at + k], targets[at + k], known[k]));
            if (walk == Walk::Stop) return ok();
          }
        }
        return ok();
      }
    }
    return for_each_outgoing(node, [&](EdgeRow e, NodeIndex d) { return f(e, d, Visit::Ask); });
  }

  // Whether for_each_edge_batch serves this kernel.
  bool batches_edges() const {
    if constexpr (BatchEdgeKernel<K>) {
      return kernel_.batches_edges();
    } else {
      return false;
    }
  }

  // The out-edges of `node` in adjacency order, in batches worked out
  // whole ahead: g(const EdgeBatch<State>&) -> Result<Walk>. Only where
  // batches_edges(). `parent()` gives the parent state; it is asked again
  // for each batch, since g may move it.
  template <class Parent, class G>
    requires BatchEdgeKernel<K>
  [[gnu::always_inline]] Status for_each_edge_batch(NodeIndex node, Parent&& parent, G&& g) const {
    constexpr uint32_t kBatch = static_cast<uint32_t>(K::kEdgeBatch);
    static_assert(kBatch > 0 && kBatch <= EdgeBatch<State>::kMaxSize);
    const auto [begin, end, rows, targets] = adjacency(node);
    Visit known[kBatch];
    State states[kBatch];
    // Every edge, however few: a batch costs no more than its edges.
    for (uint32_t at = begin; at < end; at += kBatch) {
      const uint32_t n = std::min(kBatch, end - at);
      kernel_.edge_batch(graph_, parent(), node, targets + at, rows + at, n, known, states);
      TW_ASSIGN_OR_RETURN(Walk walk, g(EdgeBatch<State>{rows + at, targets + at, known, states, n}));
      if (walk == Walk::Stop) break;
    }
    return ok();
  }

  [[gnu::always_inline]] Result<Verdict> eval_edge(NodeIndex src, EdgeRow edge, NodeIndex dest, const State& parent,
                                                  PayloadCache& cache, Visit known, State& out) const {
    return tarnwick::eval_edge(kernel_, graph_, src, edge, dest, parent, cache, known, out);
  }

  // Appends to `out` the path of arena entry `parent` extended by `edge`
  // to `node`, ending in `state`: its node and edge indices (start first)
  // into the flat buffers, its final state (and each state along it, when
  // asked) into the state columns. A finished path is reported from its
  // parent rather than stored in the arena first: nothing reads it there.
  // Nothing is allocated per path once the buffers have grown.
  Status append_path(PathSet& out, const Arena<State>& arena, size_t parent, EdgeRow edge, NodeIndex node,
                     const State& state, bool intermediate_states) const {
    if (parent >= arena.size()) invariant_failed("path entry parent out of range");
    const size_t depth = arena[parent].depth + 1;
    out.use_ids(ids_);
    PathSet::Room room = out.open_path(depth);
    // The checks of the nodes and edges are gathered over the walk and
    // looked at once after it, not branched on entry by entry.
    bool missing_node = node >= node_count_;
    bool missing_edge = edge >= edge_count_;
    room.nodes[depth] = node;
    room.edges[depth - 1] = edge;
    size_t at = parent;
    for (size_t k = depth - 1; k > 0; --k) {
      const auto& entry = arena[at];
      missing_node |= entry.node >= node_count_;
      missing_edge |= entry.edge >= edge_count_;
      room.nodes[k] = entry.node;
      room.edges[k - 1] = entry.edge;
      at = entry.parent;
      if (at >= arena.size()) invariant_failed("path entry depth does not match its parent links");
    }
    if (!arena[at].is_start()) invariant_failed("path entry depth does not match its parent links");
    missing_node |= arena[at].node >= node_count_;
    room.nodes[0] = arena[at].node;
    if (missing_node || missing_edge) {
      out.abandon_path();
      return fail(missing_node ? "path references missing node" : "path references missing edge");
    }
    append_state(kernel_, state, out.write_states());
    if (intermediate_states) {
      StateColumns& steps = out.write_steps();
      for_each_step(arena, parent, depth, state, [&](const State& s) { append_state(kernel_, s, steps); });
    }
    out.commit_path();
    return ok();
  }

 private:
  // What expanding nodes reads over the whole graph: per node its path
  // mark and adjacency bounds, per edge its destination, its row and a
  // fixed-width cell or so of the kernel's.
  static uint64_t expansion_bytes(uint64_t nodes, uint64_t edges) { return nodes * 5 + edges * 16; }
  // Below this, prefetching an expansion's loads only costs: they hit a
  // core's cache anyway, and the loop over every out-edge that issues them
  // (with the misprediction at its end) took 7% of a search of a graph of
  // 4,000 nodes and 24,000 edges, with either kind of kernel.
  static constexpr uint64_t kPrefetchBytes = uint64_t{1} << 20;

  const Repo& graph_;
  const K& kernel_;
  std::shared_ptr<const ExternalIds> ids_;
  uint64_t node_count_;
  uint64_t edge_count_;
  bool prefetches_;
};

// Runs a search with an already built kernel over the graph.
template <Kernel K>
Result<SearchOutput<PathSet>> search_with(const Repo& graph, const K& kernel, RunOptions options) {
  GraphSearchAdapter<K> adapter(graph, kernel);
  return search(adapter, std::move(options));
}

}  // namespace tarnwick
