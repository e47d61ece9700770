#pragma once

#include <span>
#include <string_view>

#include "common/error.h"
#include "dsl/expr.h"
#include "dsl/value.h"

namespace tarnwick::dsl {

// Polars binary operator names ("Plus", "LtEq", ...); else
// "unsupported binary op {:?}".
Result<ScalarOp> parse_binary_op(std::string_view op);

// The i-th operand, or "missing scalar op argument {i}".
Result<const Value*> arg(std::span<const Value> values, size_t i);

// One operator over evaluated operands, in argument order.
Result<Value> eval_scalar_op(ScalarOp op, std::span<const Value> values);

// Text form of a value for a cast to string.
std::string cast_to_string(const Value& value);

}  // namespace tarnwick::dsl
