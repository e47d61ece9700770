#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "graph/identity.h"
#include "graph/ids.h"

namespace tarnwick {

// Outgoing adjacency. The slots of node v are offsets[v] .. offsets[v+1];
// within a node they hold its out-edges in increasing edge-row order.
struct Csr {
  std::vector<uint32_t> offsets;  // n + 1
  std::vector<NodeIndex> targets;  // m
  std::vector<EdgeRow> edge_rows;  // m

  size_t node_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<const NodeIndex> neighbors(NodeIndex v) const {
    return {targets.data() + offsets[v], targets.data() + offsets[v + 1]};
  }
};

// Incoming adjacency, for node-level walks only: no edge rows. Within a
// node, sources are in increasing edge-row order.
struct IncomingCsr {
  std::vector<uint32_t> offsets;  // n + 1
  std::vector<NodeIndex> sources;  // m

  std::span<const NodeIndex> neighbors(NodeIndex v) const {
    return {sources.data() + offsets[v], sources.data() + offsets[v + 1]};
  }
};

// A stable counting sort of the edges by source. Fails with
// "too many edges for u32 CSR offsets ({} > {})" for 2^32 edges or more.
Result<Csr> build_csr(uint64_t node_count, const Endpoints& endpoints);

// The incoming adjacency of a graph, derived from its outgoing one (the
// graph keeps no separate endpoint list).
IncomingCsr build_incoming_csr(const Csr& csr);

}  // namespace tarnwick
