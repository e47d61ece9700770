#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/flat_buffer.h"
#include "graph/external_ids.h"
#include "graph/ids.h"
#include "traversal/kernel.h"
#include "traversal/state_columns.h"

namespace tarnwick {

// The result paths of one search in flat buffers: every path's internal
// node indices and edge rows one after another, with one offset per path,
// the final states as columns and, when requested, the state of every
// entry of every path likewise. Producing a path appends to these buffers
// rather than allocating per path, and readers (the Python conversions, the
// columnar export) read the buffers directly.
//
// External ids are looked up on reading through the graph's id columns,
// which the set shares: it stays valid after the graph is gone.
class PathSet {
 public:
  size_t size() const { return offsets_.size() - 1; }
  bool empty() const { return size() == 0; }

  // Path i's nodes, start first; its edges, one fewer.
  std::span<const NodeIndex> nodes(size_t i) const {
    return {nodes_.data() + offsets_[i], static_cast<size_t>(offsets_[i + 1] - offsets_[i])};
  }
  std::span<const EdgeRow> edges(size_t i) const {
    return {edges_.data() + (offsets_[i] - i), static_cast<size_t>(offsets_[i + 1] - offsets_[i] - 1)};
  }
  // Where path i's nodes start in all_nodes(), and its states in steps().
  uint64_t node_offset(size_t i) const { return offsets_[i]; }
  // Path i's edges start at node_offset(i) - i: every path has one node
  // more than edges.
  std::span<const uint64_t> node_offsets() const { return offsets_; }
  std::span<const NodeIndex> all_nodes() const { return nodes_; }
  std::span<const EdgeRow> all_edges() const { return edges_; }

  // Row i is path i's final state.
  const StateColumns& states() const { return states_; }
  // Row node_offset(i) + k is the state of path i after k edges; null when
  // intermediate states were not recorded.
  const StateColumns* steps() const { return steps_ ? &*steps_ : nullptr; }

  // Null while the set is empty.
  const ExternalIds* ids() const { return ids_.get(); }

  // Path i with external ids viewed from the set's id columns (for tests
  // and the occasional single read; the bulk readers use the buffers).
  GraphPath path(size_t i) const;
  GraphPath operator[](size_t i) const { return path(i); }

  // Writing, for adapters: room for a path of `edges` edges, filled by the
  // caller start first, then its final state (and, with intermediate
  // states, one state per node) appended, then commit().
  struct Room {
    NodeIndex* nodes;  // edges + 1
    EdgeRow* edges;    // edges
  };
  Room open_path(size_t edges) { return Room{nodes_.extend(edges + 1), edges_.extend(edges)}; }
  // Drops the path opened last (a validation failed).
  void abandon_path();
  void commit_path() { offsets_.push_back(nodes_.size()); }

  StateColumns& write_states() { return states_; }
  // Makes the intermediate states recorded from now on.
  StateColumns& write_steps() {
    if (!steps_) steps_.emplace();
    return *steps_;
  }
  void use_ids(const std::shared_ptr<const ExternalIds>& ids) {
    if (!ids_) ids_ = ids;
  }

  // Moves `other`'s paths after these.
  void append(PathSet&& other);
  // Moves the paths of each of `parts` after these, in order, growing each
  // buffer once for all of them rather than step by step.
  void append_all(std::span<PathSet> parts);
  // Keeps the first `n` paths.
  void truncate(size_t n);

 private:
  FlatBuffer<uint64_t> offsets_{0};  // into nodes_; size() + 1 entries
  FlatBuffer<NodeIndex> nodes_;
  FlatBuffer<EdgeRow> edges_;
  StateColumns states_;
  std::optional<StateColumns> steps_;
  std::shared_ptr<const ExternalIds> ids_;
};

}  // namespace tarnwick
