#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <string>

#include "common/error.h"
#include "graph/repo.h"

namespace tarnwick {

// Nodes of each weakly connected component, flattened: component c holds
// members[starts[c] .. starts[c+1]].
struct Components {
  std::vector<NodeIndex> members;
  std::vector<size_t> starts;
  size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
};

// Results of the integer fast paths: absent when the fast path does not
// apply (an id not found by the integer lookup, or a string graph), so the
// caller falls back to the general form.
template <class T>
using FastPath = std::optional<T>;
using U64Path = std::optional<std::vector<uint64_t>>;  // absent: no path

// The graph the classic queries and searches run on: one Repo, nothing more.
class Graph {
 public:
  explicit Graph(Repo repo) : repo_(std::move(repo)) {}

  static Result<Graph> from_tables(std::shared_ptr<arrow::RecordBatch> nodes,
                                   std::shared_ptr<arrow::RecordBatch> edges);
  // From a node file and an edge file: every column in memory.
  static Result<Graph> from_parquet(const std::string& nodes, const std::string& edges);
  // The topology only; the payload tables have no columns (but their row
  // counts), the payloads stay in the files.
  static Result<Graph> from_parquet_topology(const std::string& nodes, const std::string& edges);

  const Repo& repo() const { return repo_; }
  Repo& repo() { return repo_; }
  const Identity& identity() const { return repo_.identity(); }

  // General forms: any id kind; unknown ids fail with
  // "node id {} is not present in the graph".
  Result<std::vector<GraphId>> bfs(const OwnedGraphId& start, std::optional<uint64_t> max_depth) const;
  Result<std::vector<GraphId>> dfs(const OwnedGraphId& start, std::optional<uint64_t> max_depth) const;
  Result<std::optional<std::vector<GraphId>>> shortest_path(const OwnedGraphId& source,
                                                            const OwnedGraphId& target) const;
  std::vector<std::vector<GraphId>> weakly_connected_components() const;

  // Integer fast paths.
  Result<FastPath<std::vector<uint64_t>>> bfs_u64(uint64_t start, std::optional<uint64_t> max_depth) const;
  Result<FastPath<std::vector<uint64_t>>> dfs_u64(uint64_t start, std::optional<uint64_t> max_depth) const;
  Result<FastPath<std::vector<uint64_t>>> reachable_nodes_u64(uint64_t start) const;
  Result<FastPath<U64Path>> shortest_path_u64(uint64_t source, uint64_t target) const;
  FastPath<std::vector<std::vector<uint64_t>>> weakly_connected_components_u64() const;

  // Walks over internal ids, shared by both forms.
  std::vector<NodeIndex> walk_breadth_first(NodeIndex start, std::optional<uint64_t> max_depth) const;
  std::vector<NodeIndex> walk_depth_first(NodeIndex start, std::optional<uint64_t> max_depth) const;
  // Fewest-edge path, source first; absent when the target is unreachable.
  std::optional<std::vector<NodeIndex>> shortest_path_nodes(NodeIndex source, NodeIndex target) const;
  Components components() const;

  Result<std::vector<uint64_t>> materialize_nodes_u64(const std::vector<NodeIndex>& nodes) const;

  std::vector<GraphId> materialize_nodes(const std::vector<NodeIndex>& nodes) const;

 private:
  Result<NodeIndex> resolve(const OwnedGraphId& id) const;

  Repo repo_;
};

}  // namespace tarnwick
