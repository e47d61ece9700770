#pragma once

#include <absl/container/flat_hash_map.h>
#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "arrow/columns.h"
#include "common/error.h"
#include "graph/ids.h"

namespace tarnwick {

// One (source, destination) pair of internal node ids per edge row, in row
// order, kept as two columns.
struct Endpoints {
  std::vector<NodeIndex> src;
  std::vector<NodeIndex> dst;
  size_t size() const { return src.size(); }
};

// A non-null UInt64 id column, read in place. Holding the Arrow array keeps
// the ids stored once: no copy is made of the caller's column.
class U64Ids {
 public:
  U64Ids() = default;
  explicit U64Ids(std::shared_ptr<arrow::UInt64Array> array)
      : array_(std::move(array)), values_(array_->raw_values()) {}
  uint64_t operator[](size_t i) const { return values_[i]; }
  const uint64_t* data() const { return values_; }
  size_t size() const { return array_ ? static_cast<size_t>(array_->length()) : 0; }

 private:
  std::shared_ptr<arrow::UInt64Array> array_;
  const uint64_t* values_ = nullptr;
};

// Integer ids equal to row positions: no maps at all.
struct DenseIdentity {
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

struct U64Identity {
  absl::flat_hash_map<uint64_t, NodeIndex> node_index;
  U64Ids node_ids;
  U64Ids edge_ids;
};

// String ids live once, in the immutable Arrow id columns; the index holds
// views into them.
struct StrIdentity {
  absl::flat_hash_map<std::string_view, NodeIndex> node_index;
  StrColumn node_ids;
  StrColumn edge_ids;
};

class Identity {
 public:
  using Variant = std::variant<DenseIdentity, U64Identity, StrIdentity>;
  explicit Identity(Variant v) : v_(std::move(v)) {}

  bool is_dense() const { return std::holds_alternative<DenseIdentity>(v_); }
  bool is_u64() const { return std::holds_alternative<U64Identity>(v_); }
  bool is_str() const { return std::holds_alternative<StrIdentity>(v_); }
  const Variant& variant() const { return v_; }

  // Ids are never converted between kinds: the integer 5 does not find the
  // string "5".
  std::optional<NodeIndex> internal_node(GraphId id) const;
  // The integer lookup: the dense rule or the integer map; absent for
  // string graphs.
  std::optional<NodeIndex> internal_node_u64(uint64_t id) const;

  // Number of nodes and edge rows the identity knows ids for.
  uint64_t node_count() const;
  uint64_t edge_count() const;

  GraphId node_id(NodeIndex node) const;
  GraphId edge_id(EdgeRow edge) const;
  // The integer id of a node, absent for string graphs.
  std::optional<uint64_t> node_u64(NodeIndex node) const;
  // Integer ids in row order for U64 graphs; null for dense graphs, whose
  // ids are the rows themselves, and for string graphs.
  const uint64_t* node_u64_data() const;
  const uint64_t* edge_u64_data() const;

 private:
  Variant v_;
};

struct Preprocessed {
  Identity identity;
  Endpoints endpoints;
};

enum class IdMode { Str, U64 };

// The id mode of `column`: string (Utf8, LargeUtf8, Utf8View) or integer
// (UInt64).
Result<IdMode> id_mode(const arrow::RecordBatch& table, std::string_view column);

Result<Preprocessed> preprocess_u64(const arrow::RecordBatch& nodes, const arrow::RecordBatch& edges);
Result<Preprocessed> preprocess_str(const arrow::RecordBatch& nodes, const arrow::RecordBatch& edges);

}  // namespace tarnwick
