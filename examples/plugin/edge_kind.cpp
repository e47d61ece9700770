// Two small kernels registered from an extension module of its own.
//
// `edge_kind` (typed): follows only edges whose string column `kind_col`
// equals `kind`, and reports every path of exactly `hops` edges. Runs on
// in-memory graphs and on graphs loaded with Graph.from_parquet.
//
// `hop_count` (legacy): follows every edge and reports every path of
// exactly `hops` edges. Reads no payload; in-memory graphs only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "traversal/plugin.h"

namespace {

using tarnwick::KernelParams;
using tarnwick::Result;
using tarnwick::StateRow;
using tarnwick::dsl::Value;

Result<uint64_t> hops_param(const KernelParams& params, const char* kernel) {
  if (params.is_object()) {
    auto it = params.find("hops");
    if (it != params.end() && it->is_number_unsigned()) return it->get<uint64_t>();
  }
  return tarnwick::fail(std::string(kernel) + ": missing u64 param 'hops'");
}

StateRow hops_row(uint64_t hops) { return {{"hops", Value::u64(hops)}}; }

// The decoded edge payload: the edge's kind, "" for a null.
struct KindEdge {
  std::string kind;

  static Result<KindEdge> from_row(const tarnwick::ArrowRow& row) {
    TW_ASSIGN_OR_RETURN(auto column, row.column("kind"));
    if (column->type_id() != arrow::Type::STRING) {
      return tarnwick::fail("edge_kind: the kind column must be a string column");
    }
    const auto& strings = static_cast<const arrow::StringArray&>(*column);
    if (strings.IsNull(row.row)) return KindEdge{};
    return KindEdge{std::string(strings.GetView(row.row))};
  }
};

struct EdgeKind {
  using Node = tarnwick::NoPayload;
  using Edge = KindEdge;
  using State = uint64_t;  // edges so far

  std::string kind_col;
  std::string kind;
  uint64_t hops;

  static Result<EdgeKind> from_params(const KernelParams& params) {
    TW_ASSIGN_OR_RETURN(uint64_t hops, hops_param(params, "edge_kind"));
    if (!params.contains("kind_col") || !params["kind_col"].is_string() || !params.contains("kind") ||
        !params["kind"].is_string()) {
      return tarnwick::fail("edge_kind: 'kind_col' and 'kind' must be strings");
    }
    return EdgeKind{params["kind_col"].get<std::string>(), params["kind"].get<std::string>(), hops};
  }

  std::vector<tarnwick::PayloadField> node_fields() const { return {}; }
  std::vector<tarnwick::PayloadField> edge_fields() const {
    return {tarnwick::PayloadField::aliased(kind_col, "kind")};
  }
  State initial_state() const { return 0; }
  bool visit(const State& state, const KindEdge& edge) const { return state < hops && edge.kind == kind; }
  State next_state(const State& state, const KindEdge&) const { return state + 1; }
  bool stop(const State& state, std::optional<tarnwick::GraphId>) const { return state == hops; }
  StateRow state_row(const State& state) const { return hops_row(state); }
};

struct HopCount {
  using State = uint64_t;
  uint64_t hops;

  static Result<HopCount> from_params(const KernelParams& params) {
    TW_ASSIGN_OR_RETURN(uint64_t hops, hops_param(params, "hop_count"));
    return HopCount{hops};
  }

  Result<State> initial_state() const { return State{0}; }
  Result<bool> visit(const tarnwick::EdgeCtx<State>& ctx) const { return ctx.state < hops; }
  Result<State> next_state(const tarnwick::EdgeCtx<State>& ctx) const { return ctx.state + 1; }
  Result<bool> stop(const tarnwick::EdgeCtx<State>& ctx) const { return ctx.state == hops; }
  StateRow state_row(const State& state) const { return hops_row(state); }
};

}  // namespace

TARNWICK_REGISTER_TYPED_KERNEL(edge_kind, "edge_kind", EdgeKind);
TARNWICK_REGISTER_KERNEL(hop_count, "hop_count", HopCount);
