/*
 * Wraps a graph's identity as ExternalIds, taking its id columns or, for dense ids, only the
 * counts, and answers node and edge counts for each kind.
 */
#include "graph/external_ids.h"

namespace tarnwick {

std::shared_ptr<const ExternalIds> ExternalIds::of(const Identity& identity) {
  const auto& v = identity.variant();
  if (const auto* u = std::get_if<U64Identity>(&v)) {
    // Built with new because the constructor is private, which make_shared cannot reach.
    return std::shared_ptr<const ExternalIds>(new ExternalIds(U64{u->node_ids, u->edge_ids}));
  }
  if (const auto* s = std::get_if<StrIdentity>(&v)) {
    return std::shared_ptr<const ExternalIds>(new ExternalIds(Str{s->node_ids, s->edge_ids}));
  }
  const auto& d = std::get<DenseIdentity>(v);
  return std::shared_ptr<const ExternalIds>(new ExternalIds(Dense{d.node_count, d.edge_count}));
}

uint64_t ExternalIds::node_count() const {
  // Cases follow the Variant's alternative order: 0 is Dense, 1 is U64, any other is Str.
  switch (v_.index()) {
    case 0: return std::get<Dense>(v_).node_count;
    case 1: return std::get<U64>(v_).nodes.size();
    default: return static_cast<uint64_t>(std::get<Str>(v_).nodes.length());
  }
}

uint64_t ExternalIds::edge_count() const {
  switch (v_.index()) {
    case 0: return std::get<Dense>(v_).edge_count;
    case 1: return std::get<U64>(v_).edges.size();
    default: return static_cast<uint64_t>(std::get<Str>(v_).edges.length());
  }
}

}  // namespace tarnwick
