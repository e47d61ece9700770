/*
 * Turns the node and edge tables' id columns into an Identity plus an Endpoints pair of internal
 * node indices per edge, rejecting null, duplicate and dangling ids. Integer ids that already
 * equal row positions, for nodes and edges alike, take a dense path that needs no hash map; all
 * other integer ids and all string ids go through index_nodes and then resolve_edges. Identity
 * then answers lookups both ways by dispatching on which of its three variants was built. Error
 * texts and the order in which per-row checks fire match between the dense and mapped paths.
 */
#include "graph/identity.h"

#include <absl/container/flat_hash_set.h>

#include "common/text.h"

namespace tarnwick {

namespace {

// One past the largest u32: row j is accepted while j < 2^32, so every accepted row fits in a
// NodeIndex or EdgeRow.
constexpr uint64_t kMaxRows = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;

Error too_many(const char* what) {
  return Error("out of range integral type conversion attempted")
      .add_context(cat("too many ", what, "s for u32 internal IDs"));
}

// Read access to a UInt64 column with the same shape as StrColumn.
class U64Column {
 public:
  // values_ caches the raw buffer pointer, which stays valid only while array_ keeps the Arrow
  // array alive.
  explicit U64Column(std::shared_ptr<arrow::UInt64Array> array)
      : array_(std::move(array)), values_(array_->raw_values()) {}
  int64_t length() const { return array_->length(); }
  int64_t null_count() const { return array_->null_count(); }
  bool is_null(int64_t i) const { return array_->IsNull(i); }
  uint64_t value(int64_t i) const { return values_[i]; }
  const std::shared_ptr<arrow::UInt64Array>& array() const { return array_; }

 private:
  std::shared_ptr<arrow::UInt64Array> array_;
  const uint64_t* values_;
};

Result<U64Column> u64_col(const arrow::RecordBatch& table, std::string_view name) {
  auto column = find_column(table, name);
  if (!column) return fail(cat("missing '", name, "' column"));
  // The type is checked first, so the static_pointer_cast below never reinterprets a non-UInt64
  // array.
  if (column->type_id() != arrow::Type::UINT64) return fail(cat("'", name, "' must be UInt64"));
  return U64Column(std::static_pointer_cast<arrow::UInt64Array>(column));
}

Result<StrColumn> str_col(const arrow::RecordBatch& table, std::string_view name) {
  auto column = find_column(table, name);
  if (!column) return fail(cat("missing '", name, "' column"));
  // Any string-type check is left to StrColumn::make, which also receives the column name.
  return StrColumn::make(column, name);
}

// Maps each node id to its row; the first failing row in row order wins.
template <class Column, class Map>
Status index_nodes(const Column& ids, Map& index) {
  // The null test is hoisted into has_nulls so columns without nulls skip the per-row bitmap
  // lookup.
  const int64_t n = ids.length();
  index.reserve(static_cast<size_t>(n));
  const bool has_nulls = ids.null_count() > 0;
  for (int64_t j = 0; j < n; ++j) {
    if (has_nulls && ids.is_null(j)) return fail(cat("nodes row ", j, " has null id"));
    // The row cap is tested after the null test, so a null in a row past the cap still reports the
    // null.
    if (static_cast<uint64_t>(j) >= kMaxRows) return std::unexpected(too_many("node"));
    auto id = ids.value(j);
    // try_emplace keeps the first row for an id; for ids [7, 9, 7], row 2 fails with "duplicate
    // node id 7".
    if (!index.try_emplace(id, static_cast<NodeIndex>(j)).second) {
      return fail(cat("duplicate node id ", GraphId(id).display()));
    }
  }
  return ok();
}

// Resolves every edge's endpoints through `index`, checking edge ids for
// nulls and repeats. Checks run per row in the documented order.
template <class Column, class Map>
Result<Endpoints> resolve_edges(const Column& ids, const Column& src, const Column& dst,
                                const Map& index) {
  using Key = typename Map::key_type;
  const int64_t m = ids.length();
  absl::flat_hash_set<Key> seen;
  seen.reserve(static_cast<size_t>(m));
  Endpoints endpoints;
  endpoints.src.reserve(static_cast<size_t>(m));
  endpoints.dst.reserve(static_cast<size_t>(m));
  for (int64_t k = 0; k < m; ++k) {
    // Per row: id null, src null, dest null, duplicate id, missing src, missing dest, then the row
    // cap; the first of these to fail for the earliest row is the error returned.
    if (ids.is_null(k)) return fail(cat("edges row ", k, " has null id"));
    if (src.is_null(k)) return fail(cat("edges row ", k, " has null src"));
    if (dst.is_null(k)) return fail(cat("edges row ", k, " has null dest"));
    auto id = ids.value(k);
    if (!seen.insert(id).second) return fail(cat("duplicate edge id ", GraphId(id).display()));
    auto s = index.find(src.value(k));
    if (s == index.end()) {
      return fail(cat("edge row ", k, " references missing src ", GraphId(src.value(k)).display()));
    }
    auto d = index.find(dst.value(k));
    if (d == index.end()) {
      return fail(cat("edge row ", k, " references missing dest ", GraphId(dst.value(k)).display()));
    }
    // The row cap comes last, so a broken row beyond 2^32 reports its own fault rather than the
    // count.
    if (static_cast<uint64_t>(k) >= kMaxRows) return std::unexpected(too_many("edge"));
    endpoints.src.push_back(s->second);
    endpoints.dst.push_back(d->second);
  }
  return endpoints;
}

// True when the column holds exactly 0, 1, ..., len-1 with no nulls.
bool is_row_sequence(const U64Column& ids) {
  if (ids.null_count() > 0) return false;
  const int64_t n = ids.length();
  uint64_t mismatch = 0;
  // Branch-free so the compiler can vectorise the scan.
  for (int64_t i = 0; i < n; ++i) mismatch |= ids.value(i) ^ static_cast<uint64_t>(i);
  return mismatch == 0;
}

// Endpoints of a graph whose node and edge ids are row positions: an
// endpoint is valid exactly when it is below the node count, so no map is
// needed. Produces the same errors, in the same order, as resolve_edges.
Result<Endpoints> resolve_dense_edges(const U64Column& src, const U64Column& dst, uint64_t n) {
  const int64_t m = src.length();
  Endpoints endpoints;
  endpoints.src.resize(static_cast<size_t>(m));
  endpoints.dst.resize(static_cast<size_t>(m));
  // Edge ids need no checks here: the caller has already found them to be 0..m-1 with no nulls, so
  // they cannot repeat.
  const bool nulls = src.null_count() > 0 || dst.null_count() > 0;
  uint64_t out_of_range = 0;
  NodeIndex* out_src = endpoints.src.data();
  NodeIndex* out_dst = endpoints.dst.data();
  for (int64_t k = 0; k < m; ++k) {
    uint64_t s = src.value(k), d = dst.value(k);
    // The first pass only gathers flags and writes possibly truncated values; if any flag is set
    // the result is thrown away.
    out_of_range |= static_cast<uint64_t>(s >= n) | static_cast<uint64_t>(d >= n);
    out_src[k] = static_cast<NodeIndex>(s);
    out_dst[k] = static_cast<NodeIndex>(d);
  }
  // The second pass runs only on failure and repeats the resolve_edges order for src and dest, so
  // both paths name the same first offending row.
  if (nulls || out_of_range || static_cast<uint64_t>(m) > kMaxRows) {
    // Rare: find the first offending row for the message.
    for (int64_t k = 0; k < m; ++k) {
      if (src.is_null(k)) return fail(cat("edges row ", k, " has null src"));
      if (dst.is_null(k)) return fail(cat("edges row ", k, " has null dest"));
      if (src.value(k) >= n) return fail(cat("edge row ", k, " references missing src ", src.value(k)));
      if (dst.value(k) >= n) return fail(cat("edge row ", k, " references missing dest ", dst.value(k)));
      if (static_cast<uint64_t>(k) >= kMaxRows) return std::unexpected(too_many("edge"));
    }
  }
  return endpoints;
}

}  // namespace

// Any string type selects Str and UInt64 selects U64; every other type fails with the actual
// type's name.
Result<IdMode> id_mode(const arrow::RecordBatch& table, std::string_view column) {
  TW_ASSIGN_OR_RETURN(auto type, validate_field_exists(table, column));
  if (is_string_type(*type)) return IdMode::Str;
  if (type->id() == arrow::Type::UINT64) return IdMode::U64;
  return fail(cat("'", column, "' must be UInt64 or string (actual type: ", arrow_type_name(*type), ")"));
}

Result<Preprocessed> preprocess_u64(const arrow::RecordBatch& nodes, const arrow::RecordBatch& edges) {
  TW_ASSIGN_OR_RETURN(auto node_ids, u64_col(nodes, "id"));
  TW_ASSIGN_OR_RETURN(auto edge_ids, u64_col(edges, "id"));
  TW_ASSIGN_OR_RETURN(auto src, u64_col(edges, "src"));
  TW_ASSIGN_OR_RETURN(auto dst, u64_col(edges, "dest"));

  const auto n = static_cast<uint64_t>(node_ids.length());
  // Both columns must be row sequences; the dense path then reads edges by row and never consults
  // the edge ids again.
  if (is_row_sequence(node_ids) && is_row_sequence(edge_ids)) {
    // index_nodes is skipped on this path, so the node count cap has to be tested here.
    if (n > kMaxRows) return std::unexpected(too_many("node"));
    TW_ASSIGN_OR_RETURN(auto endpoints, resolve_dense_edges(src, dst, n));
    DenseIdentity dense{n, static_cast<uint64_t>(edge_ids.length())};
    return Preprocessed{Identity(dense), std::move(endpoints)};
  }

  U64Identity identity;
  TW_RETURN_IF_ERROR(index_nodes(node_ids, identity.node_index));
  TW_ASSIGN_OR_RETURN(auto endpoints, resolve_edges(edge_ids, src, dst, identity.node_index));
  // The Arrow arrays are attached only after both passes succeed; index_nodes and resolve_edges
  // have already ruled out null ids in them.
  identity.node_ids = U64Ids(node_ids.array());
  identity.edge_ids = U64Ids(edge_ids.array());
  return Preprocessed{Identity(std::move(identity)), std::move(endpoints)};
}

Result<Preprocessed> preprocess_str(const arrow::RecordBatch& nodes, const arrow::RecordBatch& edges) {
  TW_ASSIGN_OR_RETURN(auto node_ids, str_col(nodes, "id"));
  TW_ASSIGN_OR_RETURN(auto edge_ids, str_col(edges, "id"));
  TW_ASSIGN_OR_RETURN(auto src, str_col(edges, "src"));
  TW_ASSIGN_OR_RETURN(auto dst, str_col(edges, "dest"));

  // Keys are views into node_ids' strings, so the map and the column move together into
  // StrIdentity.
  absl::flat_hash_map<std::string_view, NodeIndex> index;
  TW_RETURN_IF_ERROR(index_nodes(node_ids, index));
  TW_ASSIGN_OR_RETURN(auto endpoints, resolve_edges(edge_ids, src, dst, index));
  StrIdentity identity{std::move(index), std::move(node_ids), std::move(edge_ids)};
  return Preprocessed{Identity(std::move(identity)), std::move(endpoints)};
}

std::optional<NodeIndex> Identity::internal_node(GraphId id) const {
  // An integer id is looked up only among integer ids and a string id only in a string map, so 5
  // never matches "5".
  if (id.is_u64()) return internal_node_u64(id.u64());
  if (const auto* s = std::get_if<StrIdentity>(&v_)) {
    auto it = s->node_index.find(id.str());
    if (it != s->node_index.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<NodeIndex> Identity::internal_node_u64(uint64_t id) const {
  if (const auto* d = std::get_if<DenseIdentity>(&v_)) {
    // Dense ids are their own rows, so membership is a single range test.
    if (id < d->node_count) return static_cast<NodeIndex>(id);
    return std::nullopt;
  }
  if (const auto* u = std::get_if<U64Identity>(&v_)) {
    auto it = u->node_index.find(id);
    if (it != u->node_index.end()) return it->second;
  }
  return std::nullopt;
}

uint64_t Identity::node_count() const {
  // The cases follow the Variant order: 0 is DenseIdentity, 1 is U64Identity, and anything else is
  // StrIdentity.
  switch (v_.index()) {
    case 0: return std::get<DenseIdentity>(v_).node_count;
    case 1: return std::get<U64Identity>(v_).node_ids.size();
    default: return static_cast<uint64_t>(std::get<StrIdentity>(v_).node_ids.length());
  }
}

uint64_t Identity::edge_count() const {
  switch (v_.index()) {
    case 0: return std::get<DenseIdentity>(v_).edge_count;
    case 1: return std::get<U64Identity>(v_).edge_ids.size();
    default: return static_cast<uint64_t>(std::get<StrIdentity>(v_).edge_ids.length());
  }
}

const uint64_t* Identity::node_u64_data() const {
  const auto* ids = std::get_if<U64Identity>(&v_);
  return ids ? ids->node_ids.data() : nullptr;
}

const uint64_t* Identity::edge_u64_data() const {
  const auto* ids = std::get_if<U64Identity>(&v_);
  return ids ? ids->edge_ids.data() : nullptr;
}

GraphId Identity::node_id(NodeIndex node) const {
  switch (v_.index()) {
    // A dense node's external id is its own index; no table is consulted.
    case 0: return GraphId(uint64_t{node});
    case 1: return GraphId(std::get<U64Identity>(v_).node_ids[node]);
    default: return GraphId(std::get<StrIdentity>(v_).node_ids.value(node));
  }
}

GraphId Identity::edge_id(EdgeRow edge) const {
  switch (v_.index()) {
    case 0: return GraphId(uint64_t{edge});
    case 1: return GraphId(std::get<U64Identity>(v_).edge_ids[edge]);
    default: return GraphId(std::get<StrIdentity>(v_).edge_ids.value(edge));
  }
}

std::optional<uint64_t> Identity::node_u64(NodeIndex node) const {
  switch (v_.index()) {
    case 0: return uint64_t{node};
    case 1: {
      const auto& ids = std::get<U64Identity>(v_).node_ids;
      // Only the U64 case tests bounds, returning nullopt once node reaches the column length; the
      // dense case returns node unchanged.
      if (node < ids.size()) return ids[node];
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

}  // namespace tarnwick
