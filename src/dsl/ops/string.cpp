/*
 * Evaluates the byte-wise substring predicates. Both operands must be strings or Null, a Null in
 * either one gives Null, and matches picks the test for the op.
 */
#include "dsl/ops/string.h"

#include "common/text.h"

namespace tarnwick::dsl {

namespace {

// The i-th operand, which must be a string or Null.
Result<const Value*> string_operand(std::span<const Value> values, size_t i) {
  if (i >= values.size()) return fail(cat("missing string op argument ", i));
  const Value& v = values[i];
  if (!v.is_str() && !v.is_null()) return fail("string operation expected strings, got " + v.debug());
  return &v;
}

bool matches(StringOp op, std::string_view subject, std::string_view pattern) {
  switch (op) {
    case StringOp::Contains: return subject.find(pattern) != std::string_view::npos;
    case StringOp::StartsWith: return subject.starts_with(pattern);
    case StringOp::EndsWith: return subject.ends_with(pattern);
  }
  return false;
}

}  // namespace

Result<Value> eval_string_op(StringOp op, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* subject, string_operand(values, 0));
  TW_ASSIGN_OR_RETURN(const Value* pattern, string_operand(values, 1));
  if (subject->is_null() || pattern->is_null()) return Value();
  // An empty pattern matches every subject, since each test accepts the empty string at position
  // 0.
  return Value::boolean(matches(op, subject->as_str(), pattern->as_str()));
}

}  // namespace tarnwick::dsl
