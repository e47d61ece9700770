/*
 * Resolves each column reference of a parsed expression to a BoundColumn for one graph, then reads
 * that column for a single edge during evaluation. bind dispatches on the reference kind: id-like
 * fields become id kinds, other src, dest and edge fields bind a ColumnReader on the node or edge
 * payload batch, and state names become an index into the kernel's sorted slot list. value then
 * reads by kind from the EvalCtx: ids from the identity, payload cells at the row that row picks,
 * and state from ctx.state at the bound slot.
 */
#include "dsl/bind.h"

#include <algorithm>

#include "dsl/eval.h"

namespace tarnwick::dsl {

namespace {

Result<BoundColumn> payload_column(BoundColumn::Kind kind, const std::shared_ptr<arrow::RecordBatch>& table,
                                   std::string_view name) {
  TW_ASSIGN_OR_RETURN(auto reader, ColumnReader::bind(*table, name));
  return BoundColumn::payload(kind, std::move(reader));
}

BoundColumn state_column(std::string_view name, std::span<const std::string> state_names) {
  // Binary search, so state_names must be sorted. For names {"a", "c"}, "b" lands on "c", which
  // does not match, so it binds as MissingState and reads Null instead of failing; "c" binds to
  // slot 1.
  auto it = std::lower_bound(state_names.begin(), state_names.end(), name,
                             [](const std::string& slot, std::string_view key) { return slot < key; });
  if (it == state_names.end() || *it != name) return BoundColumn::missing_state();
  return BoundColumn::state_slot(static_cast<size_t>(it - state_names.begin()));
}

// Numeric ids become u64 values and all others become strings, so comparisons see the id's own
// kind.
Value graph_id_value(GraphId id) { return id.is_u64() ? Value::u64(id.u64()) : Value::str(id.str()); }

Result<Value> node_id_value(const Identity* identity, NodeIndex node, const char* missing) {
  // Fails with the caller's message when there is no identity or the node index lies past its
  // nodes.
  if (identity == nullptr || node >= identity->node_count()) return fail(missing);
  return graph_id_value(identity->node_id(node));
}

}  // namespace

Result<BoundColumn> BoundColumn::bind(const ColumnRef& column, const Repo& graph,
                                      std::span<const std::string> state_names) {
  using R = ColumnRef::Kind;
  const std::string& field = column.field;
  switch (column.kind) {
    case R::SrcId: return id(Kind::SrcId);
    case R::DestId: return id(Kind::DestId);
    case R::EdgeId: return id(Kind::EdgeId);
    case R::Src:
      // "id" always means the endpoint's id, so a payload column named "id" cannot be reached this
      // way.
      if (field == "id") return id(Kind::SrcId);
      return payload_column(Kind::SrcColumn, graph.node_payload(), field);
    case R::Dest:
      if (field == "id") return id(Kind::DestId);
      return payload_column(Kind::DestColumn, graph.node_payload(), field);
    case R::Edge:
      if (field == "id") return id(Kind::EdgeId);
      // edge.src and edge.dest read the endpoint ids, shadowing payload columns with those names.
      if (field == "src") return id(Kind::SrcId);
      if (field == "dest") return id(Kind::DestId);
      return payload_column(Kind::EdgeColumn, graph.edge_payload(), field);
    case R::State: return state_column(field, state_names);
  }
  // Every enumerator returns above, so this is reached only with a value outside the enum.
  invariant_failed("unknown column reference kind");
}

int64_t BoundColumn::row(const EvalCtx& ctx) const {
  switch (kind_) {
    case Kind::SrcColumn: return ctx.src;
    case Kind::DestColumn: return ctx.dst;
    // EdgeColumn lands here; value calls row only for the three payload kinds.
    default: return ctx.edge;
  }
}

Result<Value> BoundColumn::value(const EvalCtx& ctx) const {
  switch (kind_) {
    case Kind::SrcId: return node_id_value(ctx.identity, ctx.src, "missing src id");
    case Kind::DestId: return node_id_value(ctx.identity, ctx.dst, "missing dest id");
    case Kind::EdgeId:
      if (ctx.identity == nullptr || ctx.edge >= ctx.identity->edge_count()) return fail("missing edge id");
      return graph_id_value(ctx.identity->edge_id(ctx.edge));
    case Kind::SrcColumn:
    case Kind::DestColumn:
    case Kind::EdgeColumn: return reader_->value(row(ctx));
    case Kind::StateSlot:
      // The slot came from the kernel's slot list, so a shorter state means the context does not
      // follow that layout.
      if (slot_ >= ctx.state.size()) invariant_failed("state slot beyond the bound state");
      return ctx.state[slot_].to_value();
    case Kind::MissingState: return Value();
  }
  return Value();
}

}  // namespace tarnwick::dsl
