#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arrow/parquet.h"
#include "arrow/parquet_file.h"
#include "common/error.h"
#include "common/set_once_cells.h"
#include "graph/repo.h"
#include "traversal/native.h"
#include "traversal/typed.h"

namespace tarnwick {

// The distinct rows of `rows`, ascending, each decoded into T from one
// read of exactly those rows. No rows: nothing is read.
template <class T>
Result<std::vector<std::pair<uint64_t, T>>> read_many(ParquetPayloadFile& file, const std::vector<PayloadField>& fields,
                                                      std::vector<uint64_t> rows) {
  // Levels of a depth-first search request a handful of rows at a time.
  if (rows.size() <= 20) {
    for (size_t i = 1; i < rows.size(); ++i) {
      for (size_t j = i; j > 0 && rows[j - 1] > rows[j]; --j) std::swap(rows[j - 1], rows[j]);
    }
  } else {
    std::sort(rows.begin(), rows.end());
  }
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::vector<std::pair<uint64_t, T>> out;
  if (rows.empty()) return out;
  TW_ASSIGN_OR_RETURN(auto batch, file.read_selected(fields, std::span<const uint64_t>(rows)));
  out.reserve(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    TW_ASSIGN_OR_RETURN(T value, T::from_row(ArrowRow{*batch, static_cast<int64_t>(k)}));
    out.emplace_back(rows[k], std::move(value));
  }
  return out;
}

// A store over a graph whose payloads stayed in its Parquet files: a
// node's or edge's payload is read and decoded when the search first needs
// it, only the kernel's columns, in as few reads as the search allows.
// Lives for one run; every cell is filled at most once.
template <class N, class E>
class ParquetGraphStore {
 public:
  using Node = N;
  using Edge = E;

  ParquetGraphStore(const Repo& graph, std::unique_ptr<ParquetPayloadFile> nodes_file,
                    std::unique_ptr<ParquetPayloadFile> edges_file, std::vector<PayloadField> node_fields,
                    std::vector<PayloadField> edge_fields)
      : graph_(graph),
        nodes_file_(std::move(nodes_file)),
        edges_file_(std::move(edges_file)),
        node_fields_(std::move(node_fields)),
        edge_fields_(std::move(edge_fields)),
        node_cells_(graph.node_count()),
        edge_cells_(graph.edge_count()),
        outgoing_(graph.node_count()) {}

  const Repo& graph() const { return graph_; }

  Result<const N*> node(NodeIndex n) const {
    if (n >= node_cells_.size()) return node_out_of_range(n);
    if (const N* v = node_cells_.get(n)) return v;
    TW_RETURN_IF_ERROR(fill_nodes({n}));
    if (const N* v = node_cells_.get(n)) return v;
    return fail("node row " + std::to_string(n) + " was not materialized");
  }

  Result<const E*> edge(EdgeRow e) const {
    if (e >= edge_cells_.size()) return edge_out_of_range(e);
    if (const E* v = edge_cells_.get(e)) return v;
    TW_RETURN_IF_ERROR(fill_edges({e}));
    if (const E* v = edge_cells_.get(e)) return v;
    return fail("edge row " + std::to_string(e) + " was not materialized");
  }

  Result<const std::vector<OutgoingEdge>*> outgoing(NodeIndex n) const {
    if (n >= outgoing_.size()) return node_out_of_range(n);
    return &outgoing_.get_or_fill(n, [&] { return csr_outgoing(graph_, n); });
  }

  // Reads the payloads the walk of these nodes' out-edges will need, at
  // most one read per file: a breadth-first level costs two reads whatever
  // its size.
  Status prefetch_outgoing(std::span<const NodeIndex> nodes) const {
    std::vector<uint64_t> node_rows;
    std::vector<uint64_t> edge_rows;
    for (NodeIndex n : nodes) {
      TW_ASSIGN_OR_RETURN(auto out, outgoing(n));
      if (!node_fields_.empty()) node_rows.push_back(n);
      for (const OutgoingEdge& o : *out) {
        if (!edge_fields_.empty()) edge_rows.push_back(o.edge);
        if (!node_fields_.empty()) node_rows.push_back(o.dest);
      }
    }
    TW_RETURN_IF_ERROR(fill_nodes(std::move(node_rows)));
    return fill_edges(std::move(edge_rows));
  }

  std::optional<GraphId> external_node(NodeIndex n) const { return external_node_id(graph_, n); }

  size_t materialized_nodes() const { return node_cells_.filled_count(); }
  size_t materialized_edges() const { return edge_cells_.filled_count(); }
  const ParquetPayloadFile& nodes_file() const { return *nodes_file_; }
  const ParquetPayloadFile& edges_file() const { return *edges_file_; }

 private:
  static std::unexpected<Error> node_out_of_range(uint64_t n) {
    return fail("node row " + std::to_string(n) + " is out of range");
  }
  static std::unexpected<Error> edge_out_of_range(uint64_t e) {
    return fail("edge row " + std::to_string(e) + " is out of range");
  }

  // Reads the rows whose cells are still empty and fills them.
  template <class T>
  static Status fill(SetOnceCells<T>& cells, ParquetPayloadFile& file, const std::vector<PayloadField>& fields,
                     std::vector<uint64_t> rows, std::unexpected<Error> (*out_of_range)(uint64_t)) {
    std::vector<uint64_t> missing;
    missing.reserve(rows.size());
    for (uint64_t row : rows) {
      if (row >= cells.size()) return out_of_range(row);
      if (!cells.filled(row)) missing.push_back(row);
    }
    TW_ASSIGN_OR_RETURN(auto decoded, read_many<T>(file, fields, std::move(missing)));
    for (auto& [row, value] : decoded) {
      if (row >= cells.size()) return out_of_range(row);
      cells.fill(row, std::move(value));  // a cell filled meanwhile keeps its value
    }
    return ok();
  }

  Status fill_nodes(std::vector<uint64_t> rows) const {
    return fill(node_cells_, *nodes_file_, node_fields_, std::move(rows), &node_out_of_range);
  }
  Status fill_edges(std::vector<uint64_t> rows) const {
    return fill(edge_cells_, *edges_file_, edge_fields_, std::move(rows), &edge_out_of_range);
  }

  const Repo& graph_;
  // The store is const to the engine; reads move the files' counters and
  // fill cells, neither of which changes what the store answers.
  std::unique_ptr<ParquetPayloadFile> nodes_file_;
  std::unique_ptr<ParquetPayloadFile> edges_file_;
  std::vector<PayloadField> node_fields_;
  std::vector<PayloadField> edge_fields_;
  mutable SetOnceCells<N> node_cells_;
  mutable SetOnceCells<E> edge_cells_;
  mutable SetOnceCells<std::vector<OutgoingEdge>> outgoing_;
};

// Runs a typed kernel over a graph loaded with lazy payloads, reading the
// payload rows the search reaches from the two files. Nothing is kept
// between runs: a second search reads the files again.
template <TypedKernel K>
Result<TypedOutput> run_typed_parquet_lazy(const Repo& graph, ParquetPaths paths, K kernel, RunOptions options) {
  auto edge_fields = kernel.edge_fields();
  auto node_fields = kernel.node_fields();
  TW_ASSIGN_OR_RETURN(auto nodes_file, ParquetPayloadFile::open(paths.nodes));
  TW_ASSIGN_OR_RETURN(auto edges_file, ParquetPayloadFile::open(paths.edges));
  ParquetGraphStore<typename K::Node, typename K::Edge> store(graph, std::move(nodes_file), std::move(edges_file),
                                                              std::move(node_fields), std::move(edge_fields));
  TypedKernelAdapter<K> adapter(std::move(kernel));
  TW_ASSIGN_OR_RETURN(auto out, search_native(store, adapter, std::move(options)));
  SearchStats stats = out.stats;
  stats.materialized_node_payloads = store.materialized_nodes();
  stats.materialized_edge_payloads = store.materialized_edges();
  const auto n = store.nodes_file().counters();
  const auto e = store.edges_file().counters();
  stats.lazy_payload_read_calls = n.read_calls + e.read_calls;
  stats.lazy_payload_requested_rows = n.requested_rows + e.requested_rows;
  stats.lazy_payload_selected_rows = n.selected_rows + e.selected_rows;
  stats.lazy_payload_row_groups = n.row_groups + e.row_groups;
  return TypedOutput{std::move(out.paths), stats};
}

}  // namespace tarnwick
