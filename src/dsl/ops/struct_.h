#pragma once

#include <span>

#include "common/error.h"
#include "dsl/bind.h"
#include "dsl/expr.h"
#include "dsl/value.h"

namespace tarnwick::dsl {

struct EvalCtx;

// Struct operators receive their argument expressions unevaluated:
// with_fields evaluates one expression per new field.
Result<Value> eval_struct_with_exprs(const StructOp& op, std::span<const BoundExpr> args, const EvalCtx& ctx);

}  // namespace tarnwick::dsl
