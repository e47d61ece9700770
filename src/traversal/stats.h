#pragma once

#include <algorithm>
#include <cstdint>

namespace tarnwick {

// The counters of one search, in the order Python shows them. Partial
// stats of workers, frontier slices and seeds are merged by adding every
// counter except max_depth, which keeps the larger value.
struct SearchStats {
  uint64_t start_nodes = 0;
  uint64_t path_entries = 0;
  uint64_t evaluated_edges = 0;
  uint64_t accepted_edges = 0;
  uint64_t rejected_edges = 0;
  uint64_t skipped_revisits = 0;
  uint64_t stopped_paths = 0;
  uint64_t max_depth = 0;
  uint64_t materialized_node_payloads = 0;
  uint64_t materialized_edge_payloads = 0;
  uint64_t lazy_payload_read_calls = 0;
  uint64_t lazy_payload_requested_rows = 0;
  uint64_t lazy_payload_selected_rows = 0;
  uint64_t lazy_payload_row_groups = 0;

  void merge(const SearchStats& other) {
    start_nodes += other.start_nodes;
    path_entries += other.path_entries;
    evaluated_edges += other.evaluated_edges;
    accepted_edges += other.accepted_edges;
    rejected_edges += other.rejected_edges;
    skipped_revisits += other.skipped_revisits;
    stopped_paths += other.stopped_paths;
    max_depth = std::max(max_depth, other.max_depth);
    materialized_node_payloads += other.materialized_node_payloads;
    materialized_edge_payloads += other.materialized_edge_payloads;
    lazy_payload_read_calls += other.lazy_payload_read_calls;
    lazy_payload_requested_rows += other.lazy_payload_requested_rows;
    lazy_payload_selected_rows += other.lazy_payload_selected_rows;
    lazy_payload_row_groups += other.lazy_payload_row_groups;
  }

  bool operator==(const SearchStats&) const = default;
};

}  // namespace tarnwick
