#pragma once

#include <span>

#include "common/error.h"
#include "dsl/bind.h"
#include "dsl/expr.h"
#include "dsl/value.h"
#include "graph/identity.h"
#include "graph/ids.h"

namespace tarnwick::dsl {

// What one evaluation sees. Built by the caller per edge; evaluation never
// modifies it. A list evaluation copies it with only `element` changed.
struct EvalCtx {
  const Identity* identity = nullptr;     // for the id columns
  std::span<const StateValue> state;      // the current path state
  const Value* element = nullptr;         // element of list.eval/list.filter
  NodeIndex src = 0;
  NodeIndex dst = 0;
  EdgeRow edge = 0;
};

// The tree walk. Scalar evaluation over columns, literals and states
// allocates nothing.
Result<Value> eval(const BoundExpr& expr, const EvalCtx& ctx);

// Short-circuit forms over unevaluated arguments; never Null.
Result<Value> eval_and(std::span<const BoundExpr> args, const EvalCtx& ctx);
Result<Value> eval_or(std::span<const BoundExpr> args, const EvalCtx& ctx);

// Payload column against literal for the six comparisons; absent when it
// does not apply. Gives the generic path's answer whenever it answers.
std::optional<Result<Value>> try_eval_scalar_fast_path(ScalarOp op, std::span<const BoundExpr> args,
                                                       const EvalCtx& ctx);

}  // namespace tarnwick::dsl
