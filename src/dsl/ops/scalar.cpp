/*
 * Evaluates scalar operators over operands that are already values. eval_scalar_op sends each
 * ScalarOp to a handler for its family: casts, logic, comparison, arithmetic, division, modulus,
 * bitwise, masking or unary tests. Every handler reads its operands through arg, so a short
 * operand list becomes an error rather than an out-of-range read. Integer arithmetic and modulus
 * widen both operands to 128 bits and narrow the result afterwards, while bitwise work stays in
 * 64-bit unsigned form. Null handling differs by family. parse_binary_op maps operator names to
 * codes, and cast_to_string gives the text that CastString produces.
 */
#include "dsl/ops/scalar.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "common/text.h"

namespace tarnwick::dsl {

namespace {

using Int128 = __int128;

Result<Value> expected_boolean(const Value& v) { return fail("expected boolean expression, got " + v.debug()); }
Result<Value> expected_number() { return fail("expected number"); }
Result<Value> expected_integer() { return fail("expected integer"); }
Result<Value> expected_unsigned() { return fail("expected unsigned integer"); }

// Callers check is_integer first. Anything that is not I64 is read as U64, so both kinds share one
// signed range that is wide enough for each.
Int128 wide(const Value& v) {
  return v.is_i64() ? static_cast<Int128>(v.as_i64()) : static_cast<Int128>(v.as_u64());
}

// Non-negative I64 values count as unsigned, so an I64 5 can still take part in bitwise operators
// and unsigned casts.
bool is_unsigned(const Value& v) { return v.is_u64() || (v.is_i64() && v.as_i64() >= 0); }
// Meaningful only after is_unsigned or is_integer has been checked; an I64 keeps its
// two's-complement bits.
uint64_t unsigned_bits(const Value& v) { return v.is_u64() ? v.as_u64() : static_cast<uint64_t>(v.as_i64()); }

// The kind follows the sign of the exact result, not the operand kinds;
// out-of-range results keep their low 64 bits.
Value from_wide(Int128 r) {
  // Example: I64 3 minus U64 5 is -2, which gives I64 -2. U64 2^63 plus I64 1 is positive and
  // stays U64, even though it lies above the I64 range.
  auto low = static_cast<uint64_t>(static_cast<unsigned __int128>(r));
  return r < 0 ? Value::i64(static_cast<int64_t>(low)) : Value::u64(low);
}

// 128-bit two's-complement arithmetic: sums and differences of 64-bit
// operands always fit; products may wrap, which the unsigned type does
// without undefined behaviour.
Int128 wide_op(ScalarOp op, Int128 a, Int128 b) {
  using U128 = unsigned __int128;
  // Converting to the unsigned type before operating makes overflow wrap modulo 2^128 instead of
  // being undefined for the signed type.
  auto ua = static_cast<U128>(a), ub = static_cast<U128>(b);
  switch (op) {
    case ScalarOp::Plus: return static_cast<Int128>(ua + ub);
    case ScalarOp::Minus: return static_cast<Int128>(ua - ub);
    default: return static_cast<Int128>(ua * ub);
  }
}

// Shares its op mapping with wide_op: anything but Plus and Minus multiplies, so only those three
// codes may reach either function.
double float_op(ScalarOp op, double a, double b) {
  switch (op) {
    case ScalarOp::Plus: return a + b;
    case ScalarOp::Minus: return a - b;
    default: return a * b;
  }
}

Result<Value> arithmetic(ScalarOp op, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* a, arg(values, 0));
  TW_ASSIGN_OR_RETURN(const Value* b, arg(values, 1));
  // Null in either operand gives Null before any type check, so Null plus a string is Null, not an
  // error.
  if (a->is_null() || b->is_null()) return Value();
  // One float operand makes the whole operation float: I64 2 times F64 1.5 gives F64 3.0.
  if (a->is_f64() || b->is_f64()) {
    if (!a->is_number() || !b->is_number()) return expected_number();
    return Value::f64(float_op(op, a->to_f64(), b->to_f64()));
  }
  // Booleans and strings stop here with "expected integer".
  if (!a->is_integer() || !b->is_integer()) return expected_integer();
  return from_wide(wide_op(op, wide(*a), wide(*b)));
}

Result<Value> divide(std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* a, arg(values, 0));
  TW_ASSIGN_OR_RETURN(const Value* b, arg(values, 1));
  // The quotient is always a float, even for two integers: 7 / 2 gives F64 3.5. A zero divisor
  // follows IEEE double rules rather than failing.
  if (!a->is_number() || !b->is_number()) return expected_number();
  return Value::f64(a->to_f64() / b->to_f64());
}

// Truncated division on the exact values, so the remainder takes the
// dividend's sign; in 128 bits neither I64 min % -1 nor a mixed I64/U64
// pair can overflow.
Result<Value> modulus(std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* a, arg(values, 0));
  TW_ASSIGN_OR_RETURN(const Value* b, arg(values, 1));
  if (!a->is_integer() || !b->is_integer()) return expected_integer();
  Int128 divisor = wide(*b);
  // Checked before dividing, because % by zero is undefined even in 128 bits.
  if (divisor == 0) return fail("modulus by zero");
  // Example: I64 -7 % I64 2 gives -1, and I64 7 % I64 -2 gives 1.
  Int128 r = wide(*a) % divisor;
  return Value::i64(static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(r))));
}

Result<Value> bitwise(ScalarOp op, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* a, arg(values, 0));
  TW_ASSIGN_OR_RETURN(const Value* b, arg(values, 1));
  // Null propagates as in arithmetic. A negative I64 fails the unsigned test, so -1 & 3 is an
  // error rather than a value.
  if (a->is_null() || b->is_null()) return Value();
  if (!is_unsigned(*a) || !is_unsigned(*b)) return expected_unsigned();
  uint64_t x = unsigned_bits(*a), y = unsigned_bits(*b);
  switch (op) {
    case ScalarOp::BitAnd: return Value::u64(x & y);
    case ScalarOp::BitOr: return Value::u64(x | y);
    default: return Value::u64(x ^ y);
  }
}

Result<Value> mask_if_any(std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* value, arg(values, 0));
  TW_ASSIGN_OR_RETURN(const Value* mask, arg(values, 1));
  if (!is_unsigned(*value)) return fail("mask_if_any value must be an unsigned integer");
  if (!is_unsigned(*mask)) return fail("mask_if_any mask must be an unsigned integer");
  // When the bits do not overlap, the result is U64 0 and the third operand is never read, so a
  // missing then-value fails only when it would be returned. Example: value 5 (0b101) with mask 2
  // (0b010) gives 0, while mask 4 returns the then-value.
  if ((unsigned_bits(*value) & unsigned_bits(*mask)) == 0) return Value::u64(0);
  TW_ASSIGN_OR_RETURN(const Value* then, arg(values, 2));
  return *then;
}

// Both operands as values: the left must be a boolean or Null, the right
// goes through truthy. Null on the left counts as false.
Result<Value> logical(ScalarOp op, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* a, arg(values, 0));
  TW_ASSIGN_OR_RETURN(const Value* b, arg(values, 1));
  if (!a->is_bool() && !a->is_null()) return expected_boolean(*a);
  bool left = a->is_bool() && a->as_bool();
  // Short-circuits only the result, since both operands were already evaluated. And with a false
  // or Null left side returns false, and Or with a true left side returns true; otherwise the
  // right operand alone decides.
  if (op == ScalarOp::And ? !left : left) return Value::boolean(left);
  // truthy can fail, and its error fails the whole operation.
  TW_ASSIGN_OR_RETURN(bool right, truthy(*b));
  return Value::boolean(right);
}

Result<Value> ordering(ScalarOp op, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* a, arg(values, 0));
  TW_ASSIGN_OR_RETURN(const Value* b, arg(values, 1));
  // Equality is decided by eq_value before the Null check, so Null = Null yields a boolean rather
  // than Null. The ordering comparisons below give Null when either operand is Null.
  if (op == ScalarOp::Eq) return Value::boolean(eq_value(*a, *b));
  if (op == ScalarOp::NotEq) return Value::boolean(!eq_value(*a, *b));
  if (a->is_null() || b->is_null()) return Value();
  // compare may reject operands it cannot order; that error propagates.
  TW_ASSIGN_OR_RETURN(auto order, compare(*a, *b));
  switch (op) {
    case ScalarOp::Lt: return Value::boolean(order < 0);
    case ScalarOp::LtEq: return Value::boolean(order <= 0);
    case ScalarOp::Gt: return Value::boolean(order > 0);
    default: return Value::boolean(order >= 0);
  }
}

Result<Value> cast(ScalarOp op, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* v, arg(values, 0));
  // Null passes through every cast unchanged.
  if (v->is_null()) return Value();
  switch (op) {
    case ScalarOp::CastBool:
      // Only booleans cast to boolean; numbers and strings fail.
      if (!v->is_bool()) return expected_boolean(*v);
      return *v;
    case ScalarOp::CastInt:
      if (!v->is_integer()) return expected_integer();
      return Value::i64(static_cast<int64_t>(unsigned_bits(*v)));
    case ScalarOp::CastUInt:
      // A negative I64 fails here instead of wrapping.
      if (!is_unsigned(*v)) return expected_unsigned();
      return Value::u64(unsigned_bits(*v));
    case ScalarOp::CastFloat:
      if (!v->is_number()) return expected_number();
      return Value::f64(v->to_f64());
    default:
      if (v->is_str()) return *v;  // shares the buffer
      return Value::str(cast_to_string(*v));
  }
}

Result<Value> unary_boolean(ScalarOp op, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* v, arg(values, 0));
  switch (op) {
    case ScalarOp::IsNull: return Value::boolean(v->is_null());
    case ScalarOp::IsNotNull: return Value::boolean(!v->is_null());
    default:
      // Not treats Null as false, matching how logical reads a Null left operand, so not(Null) is
      // true.
      if (v->is_null()) return Value::boolean(true);
      if (!v->is_bool()) return expected_boolean(*v);
      return Value::boolean(!v->as_bool());
  }
}

template <class T>
std::string integer_text(T n) {
  // 24 bytes hold the longest 64-bit integer text, which is 20 characters, so to_chars has enough
  // room.
  std::array<char, 24> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  return std::string(buf.data(), end);
}

// Shortest round-trip digits in positional notation: the longest finite
// doubles need a little over 300 digits in that form.
std::string float_text(double f) {
  // NaN and the infinities get fixed spellings first, so only finite values reach the fixed-format
  // buffer.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  std::array<char, 400> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::fixed);
  return std::string(buf.data(), end);
}

}  // namespace

Result<ScalarOp> parse_binary_op(std::string_view op) {
  static constexpr std::pair<std::string_view, ScalarOp> kOps[] = {
      {"And", ScalarOp::And},       {"Or", ScalarOp::Or},         {"Eq", ScalarOp::Eq},
      {"NotEq", ScalarOp::NotEq},   {"Lt", ScalarOp::Lt},         {"LtEq", ScalarOp::LtEq},
      {"Gt", ScalarOp::Gt},         {"GtEq", ScalarOp::GtEq},     {"Plus", ScalarOp::Plus},
      {"Minus", ScalarOp::Minus},   {"Multiply", ScalarOp::Multiply}, {"Divide", ScalarOp::Divide},
      {"Modulus", ScalarOp::Modulus}, {"BitAnd", ScalarOp::BitAnd}, {"BitOr", ScalarOp::BitOr},
      {"BitXor", ScalarOp::BitXor},
  };
  // Linear search with an exact, case-sensitive match. Casts and unary tests are not in the table;
  // the expression parser builds them directly.
  for (const auto& [name, code] : kOps) {
    if (name == op) return code;
  }
  return fail("unsupported binary op " + debug_quote(op));
}

namespace {

// Kept out of line so that `arg` stays small enough to inline into every
// operator.
[[gnu::cold, gnu::noinline]] Result<const Value*> missing_operand(size_t i) {
  return fail(cat("missing scalar op argument ", i));
}

}  // namespace

Result<const Value*> arg(std::span<const Value> values, size_t i) {
  if (i >= values.size()) return missing_operand(i);
  // The pointer refers into the caller's span and is valid only while that storage lives.
  return &values[i];
}

Result<Value> eval_scalar_op(ScalarOp op, std::span<const Value> values) {
  switch (op) {
    case ScalarOp::CastBool:
    case ScalarOp::CastInt:
    case ScalarOp::CastUInt:
    case ScalarOp::CastFloat:
    case ScalarOp::CastString: return cast(op, values);
    case ScalarOp::And:
    case ScalarOp::Or: return logical(op, values);
    case ScalarOp::Eq:
    case ScalarOp::NotEq:
    case ScalarOp::Lt:
    case ScalarOp::LtEq:
    case ScalarOp::Gt:
    case ScalarOp::GtEq: return ordering(op, values);
    case ScalarOp::Plus:
    case ScalarOp::Minus:
    case ScalarOp::Multiply: return arithmetic(op, values);
    case ScalarOp::Divide: return divide(values);
    case ScalarOp::Modulus: return modulus(values);
    case ScalarOp::BitAnd:
    case ScalarOp::BitOr:
    case ScalarOp::BitXor: return bitwise(op, values);
    case ScalarOp::MaskIfAny: return mask_if_any(values);
    case ScalarOp::Not:
    case ScalarOp::IsNull:
    case ScalarOp::IsNotNull: return unary_boolean(op, values);
  }
  // Reached only for a code outside the enumerators handled above, such as a value cast from an
  // unchecked integer.
  return fail(cat("unknown scalar op code ", static_cast<int>(op)));
}

std::string cast_to_string(const Value& value) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::Null: return "null";
    case K::Bool: return value.as_bool() ? "true" : "false";
    case K::I64: return integer_text(value.as_i64());
    case K::U64: return integer_text(value.as_u64());
    case K::F64: return float_text(value.as_f64());
    // Strings are copied as they are, without quotes. Only lists and structs go through JSON,
    // where nested strings are quoted.
    case K::Str: return std::string(value.as_str());
    case K::List:
    case K::Struct:
      // Strings read from Arrow are not checked for UTF-8; replace bad bytes
      // rather than let the JSON writer throw.
      return to_json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Reached only when kind() returns a value outside the listed kinds.
  return {};
}

}  // namespace tarnwick::dsl
