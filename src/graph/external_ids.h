#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "arrow/columns.h"
#include "graph/identity.h"
#include "graph/ids.h"

namespace tarnwick {

// The external ids of a graph's nodes and edges, without the lookup maps:
// shares the graph's immutable id columns, so that search results can keep
// internal indices and show external ids after the graph is gone.
class ExternalIds {
 public:
  struct Dense {
    uint64_t node_count = 0;
    uint64_t edge_count = 0;
  };
  struct U64 {
    U64Ids nodes;
    U64Ids edges;
  };
  struct Str {
    StrColumn nodes;
    StrColumn edges;
  };
  using Variant = std::variant<Dense, U64, Str>;

  static std::shared_ptr<const ExternalIds> of(const Identity& identity);

  bool strings() const { return std::holds_alternative<Str>(v_); }
  const Variant& variant() const { return v_; }

  uint64_t node_count() const;
  uint64_t edge_count() const;

  // In range only: callers check against the counts first.
  GraphId node(NodeIndex node) const {
    switch (v_.index()) {
      case 0: return GraphId(uint64_t{node});
      case 1: return GraphId(std::get<U64>(v_).nodes[node]);
      default: return GraphId(std::get<Str>(v_).nodes.value(node));
    }
  }
  GraphId edge(EdgeRow edge) const {
    switch (v_.index()) {
      case 0: return GraphId(uint64_t{edge});
      case 1: return GraphId(std::get<U64>(v_).edges[edge]);
      default: return GraphId(std::get<Str>(v_).edges.value(edge));
    }
  }

 private:
  explicit ExternalIds(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

}  // namespace tarnwick
