#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "common/error.h"
#include "dsl/arrow_value.h"
#include "dsl/expr.h"
#include "dsl/value.h"
#include "graph/repo.h"

namespace tarnwick::dsl {

struct EvalCtx;

// A column reference resolved against one graph and state layout.
class BoundColumn {
 public:
  enum class Kind : uint8_t { SrcId, DestId, EdgeId, SrcColumn, DestColumn, EdgeColumn, StateSlot, MissingState };

  // `state_names` is the kernel's sorted slot list. Payload errors come from
  // ColumnReader::bind; a state name not in the list reads Null.
  static Result<BoundColumn> bind(const ColumnRef& column, const Repo& graph,
                                  std::span<const std::string> state_names);

  static BoundColumn id(Kind kind) { return BoundColumn(kind, std::nullopt, 0); }
  static BoundColumn payload(Kind kind, ColumnReader reader) { return BoundColumn(kind, std::move(reader), 0); }
  static BoundColumn state_slot(size_t slot) { return BoundColumn(Kind::StateSlot, std::nullopt, slot); }
  static BoundColumn missing_state() { return BoundColumn(Kind::MissingState, std::nullopt, 0); }

  Kind kind() const { return kind_; }
  bool is_payload() const {
    return kind_ == Kind::SrcColumn || kind_ == Kind::DestColumn || kind_ == Kind::EdgeColumn;
  }
  const ColumnReader& reader() const { return *reader_; }
  size_t slot() const { return slot_; }
  // The payload row this column reads for the edge in ctx.
  int64_t row(const EvalCtx& ctx) const;

  Result<Value> value(const EvalCtx& ctx) const;

 private:
  BoundColumn(Kind kind, std::optional<ColumnReader> reader, size_t slot)
      : kind_(kind), reader_(std::move(reader)), slot_(slot) {}

  Kind kind_;
  std::optional<ColumnReader> reader_;
  size_t slot_;
};

using ParsedExpr = Expr<ColumnRef>;
using BoundExpr = Expr<BoundColumn>;

}  // namespace tarnwick::dsl
