#include "graph/csr.h"

#include <limits>
#include <memory>

#include "common/text.h"

namespace tarnwick {

namespace {

constexpr uint64_t kMaxOffset = std::numeric_limits<uint32_t>::max();

std::string too_many_edges(uint64_t m) {
  return cat("too many edges for u32 CSR offsets (", m, " > ", kMaxOffset, ")");
}

void prefix_sum(std::vector<uint32_t>& offsets) {
  for (size_t v = 1; v < offsets.size(); ++v) offsets[v] += offsets[v - 1];
}

}  // namespace

Result<Csr> build_csr(uint64_t n, const Endpoints& endpoints) {
  const uint64_t m = endpoints.size();
  if (m > kMaxOffset) return fail(too_many_edges(m));
  const NodeIndex* src = endpoints.src.data();
  const NodeIndex* dst = endpoints.dst.data();

  Csr csr;
  csr.offsets.assign(n + 1, 0);
  uint32_t* offsets = csr.offsets.data();
  for (uint64_t i = 0; i < m; ++i) ++offsets[src[i] + 1];
  prefix_sum(csr.offsets);

  // Filling in edge-row order keeps each node's slots sorted by row. The
  // cursor is the offsets shifted by one slot: count starts at offsets[v].
  csr.targets.resize(m);
  csr.edge_rows.resize(m);
  std::vector<uint32_t> cursor(csr.offsets.begin(), csr.offsets.end() - 1);
  NodeIndex* targets = csr.targets.data();
  EdgeRow* rows = csr.edge_rows.data();
  for (uint64_t i = 0; i < m; ++i) {
    uint32_t p = cursor[src[i]]++;
    targets[p] = dst[i];
    rows[p] = static_cast<EdgeRow>(i);
  }
  return csr;
}

IncomingCsr build_incoming_csr(const Csr& csr) {
  const size_t n = csr.node_count();
  const size_t m = csr.targets.size();
  if (m > kMaxOffset) invariant_failed(too_many_edges(m).c_str());

  IncomingCsr in;
  in.offsets.assign(n + 1, 0);
  for (NodeIndex d : csr.targets) ++in.offsets[d + 1];
  prefix_sum(in.offsets);
  std::vector<uint32_t> cursor(in.offsets.begin(), in.offsets.end() - 1);
  in.sources.resize(m);

  bool rows_in_slot_order = true;
  for (size_t p = 0; p < m && rows_in_slot_order; ++p) rows_in_slot_order = csr.edge_rows[p] == p;

  if (rows_in_slot_order) {
    // Edges were given sorted by source: slot order is edge-row order.
    for (size_t v = 0; v < n; ++v) {
      for (uint32_t p = csr.offsets[v]; p < csr.offsets[v + 1]; ++p) {
        in.sources[cursor[csr.targets[p]]++] = static_cast<NodeIndex>(v);
      }
    }
    return in;
  }

  // Recover each row's endpoints, then place sources in edge-row order.
  // Both ends of a row sit side by side: one cache miss per scattered row.
  struct Ends {
    NodeIndex src, dst;
  };
  auto ends = std::make_unique_for_overwrite<Ends[]>(m);
  for (size_t v = 0; v < n; ++v) {
    for (uint32_t p = csr.offsets[v]; p < csr.offsets[v + 1]; ++p) {
      ends[csr.edge_rows[p]] = Ends{static_cast<NodeIndex>(v), csr.targets[p]};
    }
  }
  for (size_t e = 0; e < m; ++e) in.sources[cursor[ends[e].dst]++] = ends[e].src;
  return in;
}

}  // namespace tarnwick
