#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/once_cell.h"
#include "graph/csr.h"
#include "graph/identity.h"

namespace tarnwick {

// The in-memory graph: identity, outgoing adjacency and payload tables,
// immutable after construction except for set_payloads. The incoming
// adjacency and the degree lists are built on first use.
class Repo {
 public:
  // Validates both tables, maps ids and builds the outgoing adjacency. A
  // failure leaves nothing behind.
  static Result<Repo> from_tables(std::shared_ptr<arrow::RecordBatch> nodes,
                                  std::shared_ptr<arrow::RecordBatch> edges);

  // Replaces both payload tables, taken to be in internal-id order. Needs
  // exclusive access.
  Status set_payloads(const arrow::RecordBatch& nodes, const arrow::RecordBatch& edges);

  std::optional<NodeIndex> internal_node(GraphId id) const { return identity_.internal_node(id); }

  const Identity& identity() const { return identity_; }
  const Csr& csr() const { return csr_; }
  const std::shared_ptr<arrow::RecordBatch>& node_payload() const { return node_payload_; }
  const std::shared_ptr<arrow::RecordBatch>& edge_payload() const { return edge_payload_; }
  uint64_t node_count() const { return node_count_; }
  uint64_t edge_count() const { return edge_count_; }

  const IncomingCsr& incoming() const;
  const std::vector<uint32_t>& out_degrees() const;
  const std::vector<uint32_t>& in_degrees() const;
  const std::vector<uint64_t>& degrees() const;

 private:
  Repo(Identity identity, Csr csr, std::shared_ptr<arrow::RecordBatch> node_payload,
       std::shared_ptr<arrow::RecordBatch> edge_payload, uint64_t node_count, uint64_t edge_count);

  Identity identity_;
  Csr csr_;
  std::shared_ptr<arrow::RecordBatch> node_payload_;
  std::shared_ptr<arrow::RecordBatch> edge_payload_;
  uint64_t node_count_;
  uint64_t edge_count_;
  OnceCell<IncomingCsr> incoming_;
  OnceCell<std::vector<uint32_t>> out_degrees_;
  OnceCell<std::vector<uint32_t>> in_degrees_;
  OnceCell<std::vector<uint64_t>> degrees_;
};

// Fails with "validation failed for {} table: '{}' must be a string when
// present" if the table has a `type` column that is not a string.
Status validate_type_col(const arrow::RecordBatch& table, std::string_view name);

// Checks `dest` against the node id mode.
Status require_mode(const arrow::RecordBatch& edges, IdMode mode);

// The table without the named columns, keeping its row count even when no
// column is left, with no schema metadata.
Result<std::shared_ptr<arrow::RecordBatch>> strip_topology_columns(
    const arrow::RecordBatch& table, std::initializer_list<std::string_view> names);

}  // namespace tarnwick
