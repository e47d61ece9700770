#pragma once

#include <span>

#include "common/error.h"
#include "dsl/expr.h"
#include "dsl/value.h"

namespace tarnwick::dsl {

// Byte-wise predicates over evaluated operands: the subject, then the pattern.
Result<Value> eval_string_op(StringOp op, std::span<const Value> values);

}  // namespace tarnwick::dsl
