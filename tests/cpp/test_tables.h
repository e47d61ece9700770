/*
 * Builds small Arrow record batches for tests from plain C++ vectors, where an empty optional
 * becomes a null cell. The array builders feed `batch`, which pairs column names with arrays by
 * position and takes the row count from the first column. The node helpers make a single `id`
 * column, the edge helpers make `id`, `src` and `dest` columns, and the dense variants number ids
 * by row.
 */
#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Small Arrow tables for tests: nodes with an `id` column, edges with `id`,
// `src`, `dest`. Absent optionals become nulls.
namespace tarnwick::testing {

// Each value is appended in order, so index i of the input becomes row i of the array.
inline std::shared_ptr<arrow::Array> u64_array(const std::vector<std::optional<uint64_t>>& values) {
  arrow::UInt64Builder b;
  for (const auto& v : values) {
    auto st = v ? b.Append(*v) : b.AppendNull();
    (void)st;
  }
  return b.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> str_array(const std::vector<std::optional<std::string>>& values) {
  arrow::StringBuilder b;
  for (const auto& v : values) {
    auto st = v ? b.Append(*v) : b.AppendNull();
    (void)st;
  }
  return b.Finish().ValueOrDie();
}

// Names and columns are paired by index, so `columns` needs at least as many entries as `names`;
// with no columns the batch has zero rows.
inline std::shared_ptr<arrow::RecordBatch> batch(std::vector<std::string> names,
                                                 std::vector<std::shared_ptr<arrow::Array>> columns) {
  arrow::FieldVector fields;
  for (size_t i = 0; i < names.size(); ++i) fields.push_back(arrow::field(names[i], columns[i]->type()));
  // Row count comes only from the first column, so every column is expected to have that same
  // length.
  int64_t rows = columns.empty() ? 0 : columns[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, columns);
}

inline std::shared_ptr<arrow::RecordBatch> u64_nodes(const std::vector<std::optional<uint64_t>>& ids) {
  return batch({"id"}, {u64_array(ids)});
}

struct U64Edge {
  std::optional<uint64_t> id, src, dst;
};

// The three optionals of each edge are split into parallel vectors so that row i of every column
// describes edge i.
inline std::shared_ptr<arrow::RecordBatch> u64_edges(const std::vector<U64Edge>& edges) {
  std::vector<std::optional<uint64_t>> id, src, dst;
  for (const auto& e : edges) {
    id.push_back(e.id);
    src.push_back(e.src);
    dst.push_back(e.dst);
  }
  return batch({"id", "src", "dest"}, {u64_array(id), u64_array(src), u64_array(dst)});
}

// Dense edges: ids are row numbers.
inline std::shared_ptr<arrow::RecordBatch> dense_edges(const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  std::vector<U64Edge> edges;
  // For input {{0, 1}}, this gives one edge with id 0, src 0 and dest 1.
  for (size_t i = 0; i < pairs.size(); ++i) edges.push_back({i, pairs[i].first, pairs[i].second});
  return u64_edges(edges);
}

inline std::shared_ptr<arrow::RecordBatch> dense_nodes(uint64_t n) {
  std::vector<std::optional<uint64_t>> ids;
  // For n = 3, ids are 0, 1 and 2; n = 0 gives an empty `id` column.
  for (uint64_t i = 0; i < n; ++i) ids.push_back(i);
  return u64_nodes(ids);
}

}  // namespace tarnwick::testing
