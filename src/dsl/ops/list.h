#pragma once

#include <span>

#include "common/error.h"
#include "dsl/bind.h"
#include "dsl/expr.h"
#include "dsl/value.h"

namespace tarnwick::dsl {

struct EvalCtx;

// Eval and Filter evaluate their second argument once per element; every
// other operator evaluates all arguments, then applies eval_list_op.
Result<Value> eval_list_with_exprs(const ListOp& op, std::span<const BoundExpr> args, const EvalCtx& ctx);

// One operator over evaluated operands; Eval and Filter fail with
// "list op requires expression context".
Result<Value> eval_list_op(const ListOp& op, std::span<const Value> values);

// The first occurrence of every element not eq_value-equal to an earlier
// one, in order. `unique` hashes when every element is keyable (no NaN,
// list or struct) and otherwise falls back to `unique_slow`, which compares
// pairwise; both give the same answer wherever both apply.
ValueList unique(const ValueList& items);
ValueList unique_slow(const ValueList& items);

}  // namespace tarnwick::dsl
