#include "graph/graph.h"

#include <algorithm>
#include <memory>

#include "common/interrupt.h"
#include "common/text.h"
#include "graph/parquet_tables.h"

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
  // Marks v; true if it was not marked before. Branch-free: whether a
  // neighbour is new is unpredictable, so a branch here mispredicts often.
  bool insert_new(NodeIndex v) {
    uint64_t& word = words_[v >> 6];
    const uint64_t bit = uint64_t{1} << (v & 63);
    const bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
  }

 private:
  std::vector<uint64_t> words_;
};

// A growable list of node ids whose room is made before a batch of
// appends, so that the inner loops append without a branch: the slot is
// always written and the size advances only for nodes kept.
class NodeBuffer {
 public:
  explicit NodeBuffer(size_t capacity)
      : data_(std::make_unique_for_overwrite<NodeIndex[]>(std::max<size_t>(capacity, 1))),
        capacity_(std::max<size_t>(capacity, 1)) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  NodeIndex operator[](size_t i) const { return data_[i]; }
  NodeIndex back() const { return data_[size_ - 1]; }
  void pop_back() { --size_; }

  // Room for `count` more appends (plus the one slot a rejected append
  // writes past the end).
  void reserve_extra(size_t count) {
    if (size_ + count + 1 > capacity_) grow(size_ + count + 1);
  }
  void append_if(NodeIndex v, bool keep) {
    data_[size_] = v;
    size_ += keep;
  }
  void push(NodeIndex v) {
    reserve_extra(1);
    data_[size_++] = v;
  }
  std::vector<NodeIndex> to_vector() const { return {data_.get(), data_.get() + size_}; }

 private:
  void grow(size_t needed) {
    size_t capacity = std::max(needed, capacity_ * 2);
    auto data = std::make_unique_for_overwrite<NodeIndex[]>(capacity);
    std::copy(data_.get(), data_.get() + size_, data.get());
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<NodeIndex[]> data_;
  size_t capacity_;
  size_t size_ = 0;
};

// Walks that know their next nodes ahead (a queue) fetch those nodes'
// adjacency early: the walk is bound by memory latency, not by work.
constexpr size_t kPrefetchDistance = 16;

// Must be inlined early: a call to a function whose only effect is a
// prefetch looks side-effect free to the optimiser, which deletes it.
template <class Queue>
[[gnu::always_inline]] inline void prefetch_adjacency(const Csr& csr, const Queue& queue, size_t j) {
  const uint32_t* offsets = csr.offsets.data();
  const size_t size = queue.size();
  if (j + kPrefetchDistance < size) __builtin_prefetch(offsets + queue[j + kPrefetchDistance]);
  if (j + kPrefetchDistance / 2 < size) {
    __builtin_prefetch(csr.targets.data() + offsets[queue[j + kPrefetchDistance / 2]]);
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

Result<Graph> Graph::from_parquet(const std::string& nodes, const std::string& edges) {
  TW_ASSIGN_OR_RETURN(auto tables, read_parquet_tables(ParquetPaths{nodes, edges}));
  return from_tables(std::move(tables.first), std::move(tables.second));
}

Result<Graph> Graph::from_parquet_topology(const std::string& nodes, const std::string& edges) {
  TW_ASSIGN_OR_RETURN(auto tables, read_parquet_topology(ParquetPaths{nodes, edges}));
  return from_tables(std::move(tables.first), std::move(tables.second));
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
    NodeBuffer queue(std::min<uint64_t>(repo_.node_count(), 1024));
    queue.push(start);
    for (size_t j = 0; j < queue.size(); ++j) {
      if (interrupted_at(j)) break;  // the caller discards what there is
      prefetch_adjacency(csr, queue, j);
      auto next = csr.neighbors(queue[j]);
      queue.reserve_extra(next.size());
      for (NodeIndex w : next) queue.append_if(w, visited.insert_new(w));
    }
    return queue.to_vector();
  }
  const uint64_t limit = *max_depth;
  std::vector<std::pair<NodeIndex, uint64_t>> queue{{start, 0}};
  std::vector<NodeIndex> result;
  for (size_t j = 0; j < queue.size(); ++j) {
    if (interrupted_at(j)) break;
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
    NodeBuffer stack(1024);
    stack.push(start);
    for (size_t step = 0; !stack.empty(); ++step) {
      if (interrupted_at(step)) break;
      NodeIndex v = stack.back();
      stack.pop_back();
      if (!visited.insert_new(v)) continue;
      result.push_back(v);
      auto next = csr.neighbors(v);
      stack.reserve_extra(next.size());
      for (auto it = next.rbegin(); it != next.rend(); ++it) stack.append_if(*it, !visited.contains(*it));
    }
    return result;
  }
  const uint64_t limit = *max_depth;
  std::vector<std::pair<NodeIndex, uint64_t>> stack{{start, 0}};
  for (size_t step = 0; !stack.empty(); ++step) {
    if (interrupted_at(step)) break;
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
    if (interrupted_at(j)) break;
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
  // every component's queue in turn. It has room for every node plus the
  // one slot a rejected append writes, so appends need no check.
  result.members.resize(n + 1);
  NodeIndex* members = result.members.data();
  size_t tail = 0;
  result.starts.push_back(0);
  for (uint64_t i = 0; i < n; ++i) {
    if (!visited.insert_new(static_cast<NodeIndex>(i))) continue;
    size_t j = tail;
    members[tail++] = static_cast<NodeIndex>(i);
    for (; j < tail; ++j) {
      if (interrupted_at(j)) break;
      NodeIndex v = members[j];
      // As prefetch_adjacency, over both directions.
      if (j + kPrefetchDistance < tail) {
        NodeIndex ahead = members[j + kPrefetchDistance];
        __builtin_prefetch(out.offsets.data() + ahead);
        __builtin_prefetch(in.offsets.data() + ahead);
      }
      if (j + kPrefetchDistance / 2 < tail) {
        NodeIndex ahead = members[j + kPrefetchDistance / 2];
        __builtin_prefetch(out.targets.data() + out.offsets[ahead]);
        __builtin_prefetch(in.sources.data() + in.offsets[ahead]);
      }
      for (NodeIndex w : out.neighbors(v)) {
        members[tail] = w;
        tail += visited.insert_new(w);
      }
      for (NodeIndex w : in.neighbors(v)) {
        members[tail] = w;
        tail += visited.insert_new(w);
      }
    }
    result.starts.push_back(tail);
    if (stop_requested(current_interrupt)) break;
  }
  result.members.resize(tail);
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

namespace {

// One list of external ids per component, in component order.
template <class Id, class ToId>
std::vector<std::vector<Id>> component_lists(const Components& c, ToId to_id) {
  std::vector<std::vector<Id>> out;
  out.reserve(c.size());
  for (size_t k = 0; k < c.size(); ++k) {
    auto& members = out.emplace_back();
    members.reserve(c.starts[k + 1] - c.starts[k]);
    for (size_t j = c.starts[k]; j < c.starts[k + 1]; ++j) members.push_back(to_id(c.members[j]));
  }
  return out;
}

}  // namespace

std::vector<std::vector<GraphId>> Graph::weakly_connected_components() const {
  return component_lists<GraphId>(components(), [&](NodeIndex v) { return identity().node_id(v); });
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
  return component_lists<uint64_t>(components(), [&](NodeIndex v) {
    auto id = identity().node_u64(v);
    if (!id) invariant_failed("internal node must map to external id");
    return *id;
  });
}

}  // namespace tarnwick
