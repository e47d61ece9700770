/*
 * Removes, reads and merges paths in the flat buffers of PathSet while keeping two rules: offsets_
 * holds size() + 1 entries, and path i's edges start at offsets_[i] - i.
 */
#include "traversal/path_set.h"

#include "common/error.h"

namespace tarnwick {

void PathSet::abandon_path() {
  const uint64_t n = offsets_.back();
  nodes_.truncate(n);
  // Committed paths hold n nodes and n - size() edges, one fewer each. For example, committed
  // paths of 3 and 2 nodes give offsets {0, 3, 5} and 5 - 2 = 3 edges, so everything past those
  // counts belongs to the opened path.
  edges_.truncate(n - size());
}

GraphPath PathSet::path(size_t i) const {
  if (i >= size()) invariant_failed("result path index out of range");
  GraphPath out;
  for (NodeIndex node : nodes(i)) out.nodes.push_back(ids_->node(node));
  for (EdgeRow edge : edges(i)) out.edges.push_back(ids_->edge(edge));
  out.state = states_.row(i);
  if (steps_) {
    auto& rows = out.intermediate_states.emplace();
    for (size_t k = 0; k < out.nodes.size(); ++k) rows.push_back(steps_->row(offsets_[i] + k));
  }
  return out;
}

void PathSet::append(PathSet&& other) {
  if (other.empty()) return;
  if (empty()) {
    *this = std::move(other);
    other = PathSet();  // moved from, it would have no first offset
    return;
  }
  const uint64_t base = nodes_.size();
  offsets_.reserve(offsets_.size() + other.size());
  // Offset 0 of other is skipped because, once shifted, it equals this set's last offset. Each
  // later offset moves by the node count already held: with base 5, offsets {0, 2, 6} add 7 and
  // 11.
  for (size_t i = 1; i < other.offsets_.size(); ++i) offsets_.push_back(base + other.offsets_[i]);
  nodes_.append(other.nodes_);
  edges_.append(other.edges_);
  states_.append(std::move(other.states_));
  if (other.steps_) write_steps().append(std::move(*other.steps_));
  // This set's ids stay when it already has some; other's ids only fill an empty slot.
  use_ids(other.ids_);
  other = PathSet();
}

void PathSet::append_all(std::span<PathSet> parts) {
  size_t first = 0;
  if (empty()) {
    while (first < parts.size() && parts[first].empty()) ++first;
    if (first == parts.size()) return;
    append(std::move(parts[first++]));  // takes its buffers whole
  }
  size_t paths = size(), nodes = nodes_.size(), edges = edges_.size();
  for (size_t k = first; k < parts.size(); ++k) {
    paths += parts[k].size();
    nodes += parts[k].nodes_.size();
    edges += parts[k].edges_.size();
  }
  offsets_.reserve(paths + 1);
  nodes_.reserve(nodes);
  edges_.reserve(edges);
  states_.reserve(paths);
  if (steps_) steps_->reserve(nodes);
  for (size_t k = first; k < parts.size(); ++k) append(std::move(parts[k]));
}

void PathSet::truncate(size_t n) {
  if (n >= size()) return;
  const uint64_t end = offsets_[n];
  offsets_.truncate(n + 1);
  nodes_.truncate(end);
  edges_.truncate(end - n);
  states_.truncate(n);
  if (steps_) steps_->truncate(end);
}

}  // namespace tarnwick
