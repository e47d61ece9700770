#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "graph/repo.h"
#include "traversal/engine.h"
#include "traversal/parallel.h"
#include "traversal/kernel.h"

namespace tarnwick {

// Connects the engine to the in-memory graph and a kernel. Owns nothing;
// shared read-only by every worker of a search.
template <Kernel K>
class GraphSearchAdapter {
 public:
  using State = typename K::State;
  using Path = GraphPath;

  GraphSearchAdapter(const Repo& graph, const K& kernel) : graph_(graph), kernel_(kernel) {}

  std::optional<NodeIndex> internal_node(GraphId id) const { return graph_.internal_node(id); }
  Result<State> initial_state() const { return kernel_.initial_state(); }

  size_t node_count() const { return graph_.node_count(); }

  Result<size_t> out_degree(NodeIndex node) const {
    const auto& offsets = graph_.csr().offsets;
    return static_cast<size_t>(offsets[node + 1] - offsets[node]);
  }

  Status prefetch_outgoing(std::span<const NodeIndex>) const { return ok(); }

  // Issues, for every out-edge of `node`, the loads its evaluation will
  // make: the destination's path mark and the cells the kernel reads.
  void prefetch_expansion(NodeIndex node, const PathMarks& marks) const {
    const Csr& csr = graph_.csr();
    const uint32_t begin = csr.offsets[node];
    const uint32_t end = csr.offsets[node + 1];
    const EdgeRow* rows = csr.edge_rows.data();
    const NodeIndex* targets = csr.targets.data();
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
    // Bounds and arrays in locals: the callback writes memory, so the
    // compiler would otherwise reload them through the graph every edge.
    const Csr& csr = graph_.csr();
    const uint32_t begin = csr.offsets[node];
    const uint32_t end = csr.offsets[node + 1];
    const EdgeRow* rows = csr.edge_rows.data();
    const NodeIndex* targets = csr.targets.data();
    for (uint32_t slot = begin; slot < end; ++slot) {
      TW_ASSIGN_OR_RETURN(Walk walk, f(rows[slot], targets[slot]));
      if (walk == Walk::Stop) break;
    }
    return ok();
  }

  Result<std::optional<std::pair<State, bool>>> eval_edge(NodeIndex src, EdgeRow edge, NodeIndex dest,
                                                          const State& parent, PayloadCache& cache) const {
    return tarnwick::eval_edge(kernel_, graph_, src, edge, dest, parent, cache);
  }

  // The path ending at `index`, start first, with external ids viewed from
  // the graph's identity.
  Result<GraphPath> materialize(const Arena<State>& arena, size_t index, bool intermediate_states) const {
    const Identity& identity = graph_.identity();
    const size_t depth = arena[index].depth;
    GraphPath path;
    path.nodes.reserve(depth + 1);
    path.edges.reserve(depth);
    path.state = kernel_.state_row(arena[index].state);
    if (intermediate_states) path.intermediate_states.emplace().reserve(depth + 1);
    for (size_t at = index;; at = arena[at].parent) {
      const auto& entry = arena[at];
      if (entry.node >= identity.node_count()) return fail("path references missing node");
      path.nodes.push_back(identity.node_id(entry.node));
      if (!entry.is_start()) {
        if (entry.edge >= identity.edge_count()) return fail("path references missing edge");
        path.edges.push_back(identity.edge_id(entry.edge));
      }
      if (intermediate_states) path.intermediate_states->push_back(kernel_.state_row(entry.state));
      if (entry.is_start()) break;
    }
    std::reverse(path.nodes.begin(), path.nodes.end());
    std::reverse(path.edges.begin(), path.edges.end());
    if (intermediate_states) std::reverse(path.intermediate_states->begin(), path.intermediate_states->end());
    return path;
  }

 private:
  const Repo& graph_;
  const K& kernel_;
};

// Runs a search with an already built kernel over the graph.
template <Kernel K>
Result<SearchOutput<GraphPath>> search_with(const Repo& graph, const K& kernel, RunOptions options) {
  GraphSearchAdapter<K> adapter(graph, kernel);
  return search(adapter, std::move(options));
}

}  // namespace tarnwick
