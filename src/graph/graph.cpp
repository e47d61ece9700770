#include "graph/graph.h"

#include <algorithm>

#include "common/text.h"

namespace tarnwick {

namespace {

constexpr NodeIndex kNoParent = kNoNode;

// Visited marks, one bit per node: a million nodes fit in 128 KiB, which
// stays in cache while a walk touches them at random.
class VisitedSet {
 public:
  explicit VisitedSet(uint64_t n) : words_((n + 63) / 64, 0) {}
  bool contains(NodeIndex v) const { return (words_[v >> 6] >> (v & 63)) & 1; }
  void insert(NodeIndex v) { words_[v >> 6] |= uint64_t{1} << (v & 63); }
  // Marks v; true if it was not marked before.
  bool insert_new(NodeIndex v) {
    uint64_t& word = words_[v >> 6];
    const uint64_t bit = uint64_t{1} << (v & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  std::vector<uint64_t> words_;
};

// Walks that know their next nodes ahead (a queue) fetch those nodes'
// adjacency early: the walk is bound by memory latency, not by work.
constexpr size_t kPrefetchDistance = 16;

inline void prefetch_adjacency(const Csr& csr, const std::vector<NodeIndex>& queue, size_t j) {
  if (j + kPrefetchDistance < queue.size()) {
    __builtin_prefetch(&csr.offsets[queue[j + kPrefetchDistance]]);
  }
  if (j + kPrefetchDistance / 2 < queue.size()) {
    __builtin_prefetch(&csr.targets[csr.offsets[queue[j + kPrefetchDistance / 2]]]);
  }
}

// Walks parents from the target back to the source; the result runs from
// source to target.
std::vector<NodeIndex> trace_path(NodeIndex source, NodeIndex target, const std::vector<NodeIndex>& parent) {
  std::vector<NodeIndex> path;
  NodeIndex at = target;
  while (true) {
    path.push_back(at);
    if (at == source) break;
    at = parent[at];
    if (at == kNoParent) invariant_failed("target has a parent chain");
  }
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace

Result<Graph> Graph::from_tables(std::shared_ptr<arrow::RecordBatch> nodes,
                                 std::shared_ptr<arrow::RecordBatch> edges) {
  TW_ASSIGN_OR_RETURN(auto repo, Repo::from_tables(std::move(nodes), std::move(edges)));
  return Graph(std::move(repo));
}

Result<NodeIndex> Graph::resolve(const OwnedGraphId& id) const {
  auto node = repo_.internal_node(id.view());
  if (!node) return fail(cat("node id ", id.display(), " is not present in the graph"));
  return *node;
}

std::vector<NodeIndex> Graph::walk_breadth_first(NodeIndex start, std::optional<uint64_t> max_depth) const {
  const Csr& csr = repo_.csr();
  VisitedSet visited(repo_.node_count());
  visited.insert(start);
  if (!max_depth) {
    // The queue is the result: every reachable node in discovery order.
    std::vector<NodeIndex> queue;
    queue.reserve(std::min<uint64_t>(repo_.node_count(), 1024));
    queue.push_back(start);
    for (size_t j = 0; j < queue.size(); ++j) {
      prefetch_adjacency(csr, queue, j);
      for (NodeIndex w : csr.neighbors(queue[j])) {
        if (visited.insert_new(w)) queue.push_back(w);
      }
    }
    return queue;
  }
  const uint64_t limit = *max_depth;
  std::vector<std::pair<NodeIndex, uint64_t>> queue{{start, 0}};
  std::vector<NodeIndex> result;
  for (size_t j = 0; j < queue.size(); ++j) {
    auto [v, depth] = queue[j];
    result.push_back(v);
    if (depth >= limit) continue;
    for (NodeIndex w : csr.neighbors(v)) {
      if (visited.insert_new(w)) queue.emplace_back(w, depth + 1);
    }
  }
  return result;
}

std::vector<NodeIndex> Graph::walk_depth_first(NodeIndex start, std::optional<uint64_t> max_depth) const {
  const Csr& csr = repo_.csr();
  VisitedSet visited(repo_.node_count());
  std::vector<NodeIndex> result;
  // Neighbours are pushed last-first so that the first CSR neighbour is
  // popped first; a node may be stacked several times but is emitted once.
  if (!max_depth) {
    std::vector<NodeIndex> stack{start};
    while (!stack.empty()) {
      NodeIndex v = stack.back();
      stack.pop_back();
      if (!visited.insert_new(v)) continue;
      result.push_back(v);
      auto next = csr.neighbors(v);
      for (auto it = next.rbegin(); it != next.rend(); ++it) {
        if (!visited.contains(*it)) stack.push_back(*it);
      }
    }
    return result;
  }
  const uint64_t limit = *max_depth;
  std::vector<std::pair<NodeIndex, uint64_t>> stack{{start, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!visited.insert_new(v)) continue;
    result.push_back(v);
    if (depth >= limit) continue;
    auto next = csr.neighbors(v);
    for (auto it = next.rbegin(); it != next.rend(); ++it) {
      if (!visited.contains(*it)) stack.emplace_back(*it, depth + 1);
    }
  }
  return result;
}

std::optional<std::vector<NodeIndex>> Graph::shortest_path_nodes(NodeIndex source, NodeIndex target) const {
  if (source == target) return std::vector<NodeIndex>{source};
  const Csr& csr = repo_.csr();
  VisitedSet visited(repo_.node_count());
  std::vector<NodeIndex> parent(repo_.node_count(), kNoParent);
  std::vector<NodeIndex> queue{source};
  visited.insert(source);
  for (size_t j = 0; j < queue.size(); ++j) {
    prefetch_adjacency(csr, queue, j);
    NodeIndex u = queue[j];
    for (NodeIndex w : csr.neighbors(u)) {
      if (!visited.insert_new(w)) continue;
      parent[w] = u;
      // Stop at discovery, not when the target is dequeued.
      if (w == target) return trace_path(source, target, parent);
      queue.push_back(w);
    }
  }
  return std::nullopt;
}

Components Graph::components() const {
  const uint64_t n = repo_.node_count();
  const Csr& out = repo_.csr();
  const IncomingCsr& in = repo_.incoming();
  VisitedSet visited(n);
  Components result;
  // Members of a component are its BFS queue, so one flat list serves as
  // every component's queue in turn.
  result.members.reserve(n);
  result.starts.push_back(0);
  for (uint64_t i = 0; i < n; ++i) {
    if (!visited.insert_new(static_cast<NodeIndex>(i))) continue;
    size_t j = result.members.size();
    result.members.push_back(static_cast<NodeIndex>(i));
    for (; j < result.members.size(); ++j) {
      NodeIndex v = result.members[j];
      if (j + kPrefetchDistance < result.members.size()) {
        NodeIndex ahead = result.members[j + kPrefetchDistance];
        __builtin_prefetch(&out.targets[out.offsets[ahead]]);
        __builtin_prefetch(&in.sources[in.offsets[ahead]]);
      }
      for (NodeIndex w : out.neighbors(v)) {
        if (visited.insert_new(w)) result.members.push_back(w);
      }
      for (NodeIndex w : in.neighbors(v)) {
        if (visited.insert_new(w)) result.members.push_back(w);
      }
    }
    result.starts.push_back(result.members.size());
  }
  return result;
}

Result<std::vector<uint64_t>> Graph::materialize_nodes_u64(const std::vector<NodeIndex>& nodes) const {
  std::vector<uint64_t> out(nodes.size());
  const auto& v = identity().variant();
  if (std::holds_alternative<DenseIdentity>(v)) {
    std::copy(nodes.begin(), nodes.end(), out.begin());
    return out;
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto id = identity().node_u64(nodes[i]);
    if (!id) return fail("internal node must map to u64 id");
    out[i] = *id;
  }
  return out;
}

std::vector<GraphId> Graph::materialize_nodes(const std::vector<NodeIndex>& nodes) const {
  std::vector<GraphId> out;
  out.reserve(nodes.size());
  for (NodeIndex v : nodes) out.push_back(identity().node_id(v));
  return out;
}

Result<std::vector<GraphId>> Graph::bfs(const OwnedGraphId& start, std::optional<uint64_t> max_depth) const {
  TW_ASSIGN_OR_RETURN(NodeIndex s, resolve(start));
  return materialize_nodes(walk_breadth_first(s, max_depth));
}

Result<std::vector<GraphId>> Graph::dfs(const OwnedGraphId& start, std::optional<uint64_t> max_depth) const {
  TW_ASSIGN_OR_RETURN(NodeIndex s, resolve(start));
  return materialize_nodes(walk_depth_first(s, max_depth));
}

Result<std::optional<std::vector<GraphId>>> Graph::shortest_path(const OwnedGraphId& source,
                                                                 const OwnedGraphId& target) const {
  TW_ASSIGN_OR_RETURN(NodeIndex s, resolve(source));
  TW_ASSIGN_OR_RETURN(NodeIndex t, resolve(target));
  auto path = shortest_path_nodes(s, t);
  if (!path) return std::optional<std::vector<GraphId>>();
  return std::optional(materialize_nodes(*path));
}

std::vector<std::vector<GraphId>> Graph::weakly_connected_components() const {
  Components c = components();
  std::vector<std::vector<GraphId>> out;
  out.reserve(c.size());
  for (size_t k = 0; k < c.size(); ++k) {
    auto& members = out.emplace_back();
    members.reserve(c.starts[k + 1] - c.starts[k]);
    for (size_t j = c.starts[k]; j < c.starts[k + 1]; ++j) members.push_back(identity().node_id(c.members[j]));
  }
  return out;
}

Result<FastPath<std::vector<uint64_t>>> Graph::bfs_u64(uint64_t start, std::optional<uint64_t> max_depth) const {
  auto s = identity().internal_node_u64(start);
  if (!s) return FastPath<std::vector<uint64_t>>();
  TW_ASSIGN_OR_RETURN(auto ids, materialize_nodes_u64(walk_breadth_first(*s, max_depth)));
  return FastPath<std::vector<uint64_t>>(std::move(ids));
}

Result<FastPath<std::vector<uint64_t>>> Graph::dfs_u64(uint64_t start, std::optional<uint64_t> max_depth) const {
  auto s = identity().internal_node_u64(start);
  if (!s) return FastPath<std::vector<uint64_t>>();
  TW_ASSIGN_OR_RETURN(auto ids, materialize_nodes_u64(walk_depth_first(*s, max_depth)));
  return FastPath<std::vector<uint64_t>>(std::move(ids));
}

Result<FastPath<std::vector<uint64_t>>> Graph::reachable_nodes_u64(uint64_t start) const {
  return bfs_u64(start, std::nullopt);
}

Result<FastPath<U64Path>> Graph::shortest_path_u64(uint64_t source, uint64_t target) const {
  auto s = identity().internal_node_u64(source);
  auto t = identity().internal_node_u64(target);
  if (!s || !t) return FastPath<U64Path>();
  auto path = shortest_path_nodes(*s, *t);
  if (!path) return FastPath<U64Path>(U64Path());
  TW_ASSIGN_OR_RETURN(auto ids, materialize_nodes_u64(*path));
  return FastPath<U64Path>(U64Path(std::move(ids)));
}

FastPath<std::vector<std::vector<uint64_t>>> Graph::weakly_connected_components_u64() const {
  if (identity().is_str()) return std::nullopt;
  Components c = components();
  std::vector<std::vector<uint64_t>> out;
  out.reserve(c.size());
  for (size_t k = 0; k < c.size(); ++k) {
    auto& members = out.emplace_back();
    members.reserve(c.starts[k + 1] - c.starts[k]);
    for (size_t j = c.starts[k]; j < c.starts[k + 1]; ++j) {
      auto id = identity().node_u64(c.members[j]);
      if (!id) invariant_failed("internal node must map to external id");
      members.push_back(*id);
    }
  }
  return out;
}

}  // namespace tarnwick
