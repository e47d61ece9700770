/*
 * Builds the in-memory graph from a node table and an edge table. from_tables checks the optional
 * type columns, fixes the id mode from nodes.id and requires edges id, src and dest to share it,
 * then maps ids, builds the outgoing CSR and keeps the non-topology columns as payloads. Incoming
 * adjacency and degree lists are built lazily through OnceCell, and in_degrees reuses the incoming
 * adjacency when it has already been built.
 */
#include "graph/repo.h"

#include <algorithm>

#include "common/text.h"

namespace tarnwick {

namespace {

constexpr const char* kNodesContext = "validation failed for nodes table";
constexpr const char* kEdgesContext = "validation failed for edges table";

// An edge column must use the node id mode.
Status require_column_mode(const arrow::RecordBatch& edges, std::string_view column, IdMode mode) {
  // with_context adds the edges-table context to a failed lookup before it is passed on.
  auto actual = with_context(id_mode(edges, column), kEdgesContext);
  if (!actual) return std::unexpected(std::move(actual).error());
  if (*actual != mode) {
    return std::unexpected(
        Error(cat("'", column, "' must use the same ID type as nodes.id")).add_context(kEdgesContext));
  }
  return ok();
}

}  // namespace

Status validate_type_col(const arrow::RecordBatch& table, std::string_view name) {
  auto type = validate_field_exists(table, "type");
  // A missing `type` column passes, because only a present non-string column fails.
  if (type && !is_string_type(**type)) {
    return fail(cat("validation failed for ", name, " table: 'type' must be a string when present"));
  }
  return ok();
}

Status require_mode(const arrow::RecordBatch& edges, IdMode mode) {
  return require_column_mode(edges, "dest", mode);
}

Result<std::shared_ptr<arrow::RecordBatch>> strip_topology_columns(
    const arrow::RecordBatch& table, std::initializer_list<std::string_view> names) {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  const auto& schema = *table.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    const auto& field = schema.field(i);
    // Columns are matched by exact name; names that do not appear in the table are simply ignored.
    if (std::find(names.begin(), names.end(), field->name()) != names.end()) continue;
    fields.push_back(field);
    columns.push_back(table.column(i));
  }
  // The row count is passed explicitly, so a table left with no columns still reports its original
  // number of rows.
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), table.num_rows(),
                                        std::move(columns));
  auto status = batch->Validate();
  if (!status.ok()) {
    return std::unexpected(Error(status.ToString()).add_context("failed to build payload table"));
  }
  return batch;
}

Result<Repo> Repo::from_tables(std::shared_ptr<arrow::RecordBatch> nodes,
                               std::shared_ptr<arrow::RecordBatch> edges) {
  TW_RETURN_IF_ERROR(validate_type_col(*nodes, "nodes"));
  TW_RETURN_IF_ERROR(validate_type_col(*edges, "edges"));
  // nodes.id sets the mode, then edges id, src and dest are checked against it in that order, so
  // the first mismatching column is the one reported.
  TW_ASSIGN_OR_RETURN(IdMode mode, with_context(id_mode(*nodes, "id"), kNodesContext));
  TW_RETURN_IF_ERROR(require_column_mode(*edges, "id", mode));
  TW_RETURN_IF_ERROR(require_column_mode(*edges, "src", mode));
  TW_RETURN_IF_ERROR(require_mode(*edges, mode));

  TW_ASSIGN_OR_RETURN(auto pre, mode == IdMode::Str ? preprocess_str(*nodes, *edges)
                                                    : preprocess_u64(*nodes, *edges));
  const uint64_t node_count = static_cast<uint64_t>(nodes->num_rows());
  // Each edge row yields exactly one endpoint pair, so this equals the edge row count.
  const uint64_t edge_count = pre.endpoints.size();
  TW_ASSIGN_OR_RETURN(auto csr, with_context(build_csr(node_count, pre.endpoints), "failed to construct CSR"));
  // The endpoint vectors are released once the CSR is built, so the graph does not hold them
  // twice.
  pre.endpoints = {};  // the adjacency holds everything the graph needs from them

  TW_ASSIGN_OR_RETURN(auto node_payload, strip_topology_columns(*nodes, {"id"}));
  TW_ASSIGN_OR_RETURN(auto edge_payload, strip_topology_columns(*edges, {"id", "src", "dest"}));
  return Repo(std::move(pre.identity), std::move(csr), std::move(node_payload), std::move(edge_payload),
              node_count, edge_count);
}

Repo::Repo(Identity identity, Csr csr, std::shared_ptr<arrow::RecordBatch> node_payload,
           std::shared_ptr<arrow::RecordBatch> edge_payload, uint64_t node_count, uint64_t edge_count)
    : identity_(std::move(identity)),
      csr_(std::move(csr)),
      node_payload_(std::move(node_payload)),
      edge_payload_(std::move(edge_payload)),
      node_count_(node_count),
      edge_count_(edge_count) {}

Status Repo::set_payloads(const arrow::RecordBatch& nodes, const arrow::RecordBatch& edges) {
  // Payload rows are addressed by internal id, so both tables must keep exactly the topology's row
  // counts.
  if (static_cast<uint64_t>(nodes.num_rows()) != node_count_) {
    return fail(cat("projected nodes table has ", nodes.num_rows(), " rows but topology expects ", node_count_));
  }
  if (static_cast<uint64_t>(edges.num_rows()) != edge_count_) {
    return fail(cat("projected edges table has ", edges.num_rows(), " rows but topology expects ", edge_count_));
  }
  TW_ASSIGN_OR_RETURN(auto node_payload, strip_topology_columns(nodes, {"id"}));
  TW_ASSIGN_OR_RETURN(auto edge_payload, strip_topology_columns(edges, {"id", "src", "dest"}));
  node_payload_ = std::move(node_payload);
  edge_payload_ = std::move(edge_payload);
  return ok();
}

const IncomingCsr& Repo::incoming() const {
  return incoming_.get_or_init([&] { return build_incoming_csr(csr_); });
}

const std::vector<uint32_t>& Repo::out_degrees() const {
  return out_degrees_.get_or_init([&] {
    std::vector<uint32_t> out(node_count_);
    // A node's out-degree is the gap between consecutive offsets; offsets [0, 2, 2, 5] give [2, 0,
    // 3].
    for (size_t v = 0; v < out.size(); ++v) out[v] = csr_.offsets[v + 1] - csr_.offsets[v];
    return out;
  });
}

const std::vector<uint32_t>& Repo::in_degrees() const {
  return in_degrees_.get_or_init([&] {
    std::vector<uint32_t> in(node_count_);
    // get_if_ready only peeks, so asking for in-degrees never triggers building the incoming
    // adjacency.
    if (const IncomingCsr* built = incoming_.get_if_ready()) {
      for (size_t v = 0; v < in.size(); ++v) in[v] = built->offsets[v + 1] - built->offsets[v];
    } else {
      // Counting targets gives the same numbers without building the
      // whole incoming adjacency.
      for (NodeIndex d : csr_.targets) ++in[d];
    }
    return in;
  });
}

const std::vector<uint64_t>& Repo::degrees() const {
  return degrees_.get_or_init([&] {
    const auto& out = out_degrees();
    const auto& in = in_degrees();
    std::vector<uint64_t> total(node_count_);
    // Each count is widened before adding, so two u32 degrees cannot overflow the sum.
    for (size_t v = 0; v < total.size(); ++v) total[v] = uint64_t{out[v]} + in[v];
    return total;
  });
}

}  // namespace tarnwick
