#pragma once

#include <algorithm>
#include <concepts>
#include <memory>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/set_once_cells.h"
#include "graph/repo.h"
#include "traversal/config.h"
#include "traversal/engine.h"
#include "traversal/kernel.h"
#include "traversal/path_set.h"

namespace tarnwick {

// One outgoing edge of a node as a store lists it.
struct OutgoingEdge {
  EdgeRow edge;
  NodeIndex dest;
  bool operator==(const OutgoingEdge&) const = default;
};

// A graph whose topology is the in-memory graph and whose payloads are rows
// already decoded into a kernel's own types: in memory (EagerGraphStore)
// or read from files as the search reaches them (ParquetGraphStore). A
// reference a store hands out stays valid for the store's whole life.
template <class G>
concept GraphStore = requires(const G& store, NodeIndex n, EdgeRow e, std::span<const NodeIndex> nodes) {
  typename G::Node;
  typename G::Edge;
  { store.graph() } -> std::same_as<const Repo&>;
  { store.node(n) } -> std::same_as<Result<const typename G::Node*>>;
  { store.edge(e) } -> std::same_as<Result<const typename G::Edge*>>;
  { store.outgoing(n) } -> std::same_as<Result<const std::vector<OutgoingEdge>*>>;
  { store.prefetch_outgoing(nodes) } -> std::same_as<Status>;
  { store.external_node(n) } -> std::same_as<std::optional<GraphId>>;
};

// The node's external id from the identity; absent outside it.
inline std::optional<GraphId> external_node_id(const Repo& graph, NodeIndex node) {
  if (node >= graph.identity().node_count()) return std::nullopt;
  return graph.identity().node_id(node);
}

inline std::optional<GraphId> external_edge_id(const Repo& graph, EdgeRow edge) {
  if (edge >= graph.identity().edge_count()) return std::nullopt;
  return graph.identity().edge_id(edge);
}

// The out-edges of `node` in CSR order.
inline std::vector<OutgoingEdge> csr_outgoing(const Repo& graph, NodeIndex node) {
  const Csr& csr = graph.csr();
  std::vector<OutgoingEdge> out;
  out.reserve(csr.offsets[node + 1] - csr.offsets[node]);
  for (uint32_t slot = csr.offsets[node]; slot < csr.offsets[node + 1]; ++slot) {
    out.push_back(OutgoingEdge{csr.edge_rows[slot], csr.targets[slot]});
  }
  return out;
}

// Decoded payloads held in memory, borrowed from the caller; adjacency
// lists are built per node on first use, so a search that touches few
// nodes does not pay for the whole graph.
template <class N, class E>
class EagerGraphStore {
 public:
  using Node = N;
  using Edge = E;

  static Result<std::unique_ptr<EagerGraphStore>> make(const Repo& graph, const std::vector<N>& nodes,
                                                       const std::vector<E>& edges) {
    if (nodes.size() != graph.node_count()) {
      return fail("native node payload length " + std::to_string(nodes.size()) +
                  " does not match graph node count " + std::to_string(graph.node_count()));
    }
    if (edges.size() != graph.edge_count()) {
      return fail("native edge payload length " + std::to_string(edges.size()) +
                  " does not match graph edge count " + std::to_string(graph.edge_count()));
    }
    return std::unique_ptr<EagerGraphStore>(new EagerGraphStore(graph, nodes, edges));
  }

  const Repo& graph() const { return graph_; }

  Result<const N*> node(NodeIndex n) const {
    if (n >= nodes_.size()) return fail("node row " + std::to_string(n) + " is out of range");
    return &nodes_[n];
  }
  Result<const E*> edge(EdgeRow e) const {
    if (e >= edges_.size()) return fail("edge row " + std::to_string(e) + " is out of range");
    return &edges_[e];
  }
  Result<const std::vector<OutgoingEdge>*> outgoing(NodeIndex n) const {
    if (n >= outgoing_.size()) return fail("node row " + std::to_string(n) + " is out of range");
    return &outgoing_.get_or_fill(n, [&] { return csr_outgoing(graph_, n); });
  }
  Status prefetch_outgoing(std::span<const NodeIndex>) const { return ok(); }
  std::optional<GraphId> external_node(NodeIndex n) const { return external_node_id(graph_, n); }

  // Whether node n's adjacency has been built (for tests).
  bool outgoing_built(NodeIndex n) const { return outgoing_.filled(n); }

 private:
  EagerGraphStore(const Repo& graph, const std::vector<N>& nodes, const std::vector<E>& edges)
      : graph_(graph), nodes_(nodes), edges_(edges), outgoing_(graph.node_count()) {}

  const Repo& graph_;
  const std::vector<N>& nodes_;
  const std::vector<E>& edges_;
  mutable SetOnceCells<std::vector<OutgoingEdge>> outgoing_;
};

// Lets the engine run a typed kernel over a store. KA is the kernel's
// TypedKernelAdapter: it provides State, initial_state(),
// evaluate(store, parent, edge payload, dest) -> optional (state, stop) and
// append_state(state, StateColumns&).
template <GraphStore G, class KA>
class NativeSearchAdapter {
 public:
  using State = typename KA::State;
  using Paths = PathSet;

  NativeSearchAdapter(const G& store, const KA& kernel)
      : store_(store), kernel_(kernel), ids_(ExternalIds::of(store.graph().identity())) {}

  std::optional<NodeIndex> internal_node(GraphId id) const { return store_.graph().internal_node(id); }
  Result<State> initial_state() const { return kernel_.initial_state(); }
  size_t node_count() const { return store_.graph().node_count(); }

  // Depth-first steps prefetch the one node they expand through here.
  Result<size_t> out_degree(NodeIndex node) const {
    const NodeIndex one[1] = {node};
    TW_RETURN_IF_ERROR(store_.prefetch_outgoing(one));
    TW_ASSIGN_OR_RETURN(auto out, store_.outgoing(node));
    return out->size();
  }

  Status prefetch_outgoing(std::span<const NodeIndex> nodes) const { return store_.prefetch_outgoing(nodes); }

  template <class F>
  Status for_each_outgoing(NodeIndex node, F&& f) const {
    TW_ASSIGN_OR_RETURN(auto out, store_.outgoing(node));
    for (const OutgoingEdge& o : *out) {
      TW_ASSIGN_OR_RETURN(Walk walk, f(o.edge, o.dest));
      if (walk == Walk::Stop) break;
    }
    return ok();
  }

  // The payload cache is for kernels that read columns by name; typed
  // kernels get their payloads decoded.
  Result<Verdict> eval_edge(NodeIndex, EdgeRow edge, NodeIndex dest, const State& parent, PayloadCache&, Visit,
                            State& out) const {
    TW_ASSIGN_OR_RETURN(const typename G::Edge* payload, store_.edge(edge));
    TW_ASSIGN_OR_RETURN(auto eval, kernel_.evaluate(store_, parent, *payload, dest));
    if (!eval) return Verdict::Reject;
    out = std::move(eval->first);
    return eval->second ? Verdict::Stop : Verdict::Open;
  }

  // Appends the path of arena entry `parent` extended by `edge` to `node`
  // to `out` (see GraphSearchAdapter); every node and edge on it must have
  // its payload in the store and an external id.
  Status append_path(PathSet& out, const Arena<State>& arena, size_t parent, EdgeRow edge, NodeIndex node,
                     const State& state, bool intermediate_states) const {
    if (parent >= arena.size()) invariant_failed("path entry parent out of range");
    const size_t depth = arena[parent].depth + 1;
    out.use_ids(ids_);
    PathSet::Room room = out.open_path(depth);
    const uint64_t node_count = ids_->node_count();
    const uint64_t edge_count = ids_->edge_count();
    // The tip, then the parent's entries, each node before the edge into it.
    auto check_node = [&](NodeIndex n) -> Status {
      if (auto payload = store_.node(n); !payload) return std::unexpected(std::move(payload).error());
      if (n >= node_count) return fail("path references missing node");
      return ok();
    };
    auto check_edge = [&](EdgeRow e) -> Status {
      if (auto payload = store_.edge(e); !payload) return std::unexpected(std::move(payload).error());
      if (e >= edge_count) return fail("path references missing edge");
      return ok();
    };
    Status checked = check_node(node);
    if (checked) checked = check_edge(edge);
    room.nodes[depth] = node;
    room.edges[depth - 1] = edge;
    size_t k = depth - 1;
    for (size_t at = parent; checked; at = arena[at].parent) {
      const auto& entry = arena[at];
      if (!(checked = check_node(entry.node))) break;
      room.nodes[k] = entry.node;
      if (entry.is_start()) break;
      if (k == 0) invariant_failed("path entry depth does not match its parent links");
      if (!(checked = check_edge(entry.edge))) break;
      room.edges[--k] = entry.edge;
    }
    if (!checked) {
      out.abandon_path();
      return checked;
    }
    if (k != 0) invariant_failed("path entry depth does not match its parent links");
    kernel_.append_state(state, out.write_states());
    if (intermediate_states) {
      StateColumns& steps = out.write_steps();
      for_each_step(arena, parent, depth, state, [&](const State& s) { kernel_.append_state(s, steps); });
    }
    out.commit_path();
    return ok();
  }

 private:
  const G& store_;
  const KA& kernel_;
  std::shared_ptr<const ExternalIds> ids_;
};

// Runs a typed kernel over a store, always on this thread: typed searches
// are serial whatever `parallel` says. The payload counters of the stats
// stay 0 here; the runners fill them.
template <GraphStore G, class KA>
Result<SearchOutput<PathSet>> search_native(const G& store, KA kernel, RunOptions options) {
  NativeSearchAdapter<G, KA> adapter(store, kernel);
  return search_serial(adapter, std::move(options));
}

}  // namespace tarnwick
