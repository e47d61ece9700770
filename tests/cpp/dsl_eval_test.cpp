/*
 * Tests the DSL evaluator for bound expressions. It covers eval_scalar_op on ready values, the
 * eval tree walk over BoundExpr, string and struct operators, the comparison fast path for payload
 * columns, and heap allocation during scalar evaluation. Most case tables run every row both by
 * value and through the tree over literal nodes, so the two entry points must agree on the value
 * or on the exact error text. Results are compared with same(), which is stricter than eq_value
 * for kinds and floats. poison() marks an operand that must not be reached: if it is evaluated,
 * kPoisonError comes back. PayloadGraph builds a Repo whose edges carry chosen Arrow columns for
 * the fast-path and allocation tests.
 */
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "dsl/bind.h"
#include "dsl/eval.h"
#include "dsl/expr.h"
#include "dsl/ops/scalar.h"
#include "dsl/ops/string.h"
#include "dsl/ops/struct_.h"
#include "dsl/value.h"
#include "graph/repo.h"
#include "test_tables.h"
#include "allocation_counter.h"

namespace tarnwick::dsl {
namespace {

using E = BoundExpr;
using Want = std::variant<Value, std::string>;  // a value, or an exact error message

// Limits that push integer arithmetic across the boundary between the signed and unsigned kinds
// and make it wrap.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A default Value, which the cases below treat as Null: IsNull on it gives true.
Value N() { return Value(); }
Value B(bool b) { return Value::boolean(b); }
Value I(int64_t i) { return Value::i64(i); }
Value U(uint64_t u) { return Value::u64(u); }
Value F(double f) { return Value::f64(f); }
Value S(std::string_view s) { return Value::str(s); }
Value L(ValueList items) { return Value::list(std::move(items)); }
Value St(FieldList fields) { return Value::structure(std::move(fields)); }

// Short builders: literals, literal lists, and argument vectors.
E lit(Value v) { return E::literal(std::move(v)); }
std::vector<E> lits(const ValueList& values) {
  std::vector<E> out;
  for (const auto& v : values) out.push_back(lit(v));
  return out;
}
// The fold expression pushes the arguments left to right and moves each one in, so the operand
// order matches the call.
template <class... A>
std::vector<E> exprs(A... a) {
  std::vector<E> out;
  (out.push_back(std::move(a)), ...);
  return out;
}
E scalar(ScalarOp op, std::vector<E> args) { return E::scalar(op, std::move(args)); }
// Evaluating it outside a list evaluation fails: shows whether an operand was reached.
E poison() { return E::element(); }
// The exact error every poisoned operand is expected to produce.
const char* kPoisonError = "pl.element() is only valid inside list.eval/list.filter";

// Same kind and equal value; NaN matches NaN and the sign of a zero counts.
bool same(const Value& a, const Value& b) {
  // Kinds must match, so I(1) and U(1) differ here even though the Eq operator calls them equal.
  if (a.kind() != b.kind()) return false;
  if (a.is_f64()) {
    double x = a.as_f64(), y = b.as_f64();
    // Two NaNs match each other; a NaN never matches a number.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    // 0.0 == -0.0 is true in C++, so the sign bit is compared separately.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return eq_value(a, b);
}

// Errors get an "error: " prefix so a failure message cannot read like a value's debug text.
std::string render(const Result<Value>& r) { return r ? r->debug() : "error: " + r.error().to_string(); }
std::string render(const Want& w) {
  return std::holds_alternative<Value>(w) ? std::get<Value>(w).debug() : "error: " + std::get<std::string>(w);
}

::testing::AssertionResult matches(const Result<Value>& got, const Want& want) {
  // When a value is wanted, got must succeed and match by same(). When a string is wanted, got
  // must fail with exactly that to_string text.
  bool ok = std::holds_alternative<Value>(want)
                ? got && same(*got, std::get<Value>(want))
                : !got && got.error().to_string() == std::get<std::string>(want);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << render(got) << ", want " << render(want);
}

::testing::AssertionResult agree(const Result<Value>& a, const Result<Value>& b) {
  // Either both results succeed with the same value, or both fail with identical text.
  bool ok = (a && b && same(*a, *b)) || (!a && !b && a.error().to_string() == b.error().to_string());
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << render(a) << " vs " << render(b);
}

// A default context with no graph, state or element, so only literal trees make sense, and
// poison() fails in it.
const EvalCtx kCtx{};

// ---------------------------------------------------------------------------
// Scalar operators: each row runs through eval_scalar_op on values and
// through the tree walk over literals.

struct ScalarCase {
  ScalarOp op;
  ValueList args;
  Want want;
};

// The op is printed as its enum number, since no name table is at hand.
std::string describe(const ScalarCase& c) {
  std::string out = "op " + std::to_string(static_cast<int>(c.op)) + " (";
  for (size_t i = 0; i < c.args.size(); ++i) out += (i ? ", " : "") + c.args[i].debug();
  return out + ")";
}

// Each case runs twice, by value and as a tree of literals, so the two paths must agree row by
// row.
void run_scalar_cases(const std::vector<ScalarCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_TRUE(matches(eval_scalar_op(c.op, c.args), c.want)) << describe(c) << " by value";
    EXPECT_TRUE(matches(eval(scalar(c.op, lits(c.args)), kCtx), c.want)) << describe(c) << " by tree";
  }
}

using Op = ScalarOp;

TEST(ScalarOpTest, IntegerArithmeticKindFollowsTheSign) {
  // Integer results take U64 when they are non-negative and I64 when negative, whatever the
  // operand kinds. For example, 2 + 3 gives U64(5) from two I64s, and -5 + 5 gives U64(0). The
  // maths is exact beyond 64 bits before it is cut: kI64Min + kU64Max = 2^63 - 1, which is
  // returned as U64.
  run_scalar_cases({
      {Op::Plus, {I(2), I(3)}, U(5)},
      {Op::Minus, {I(3), I(5)}, I(-2)},
      {Op::Minus, {U(3), U(5)}, I(-2)},
      {Op::Multiply, {U(4), I(-1)}, I(-4)},
      {Op::Multiply, {I(-3), I(-3)}, U(9)},
      {Op::Plus, {I(-5), U(5)}, U(0)},
      // mixed kinds beyond the I64 range are exact
      {Op::Minus, {U(kU64Max), I(-1)}, U(0)},  // 2^64 keeps its low 64 bits
      {Op::Plus, {I(kI64Min), U(kU64Max)}, U(static_cast<uint64_t>(kI64Max))},
      {Op::Minus, {I(0), U(1ull << 63)}, I(kI64Min)},
      // wraps keep the low 64 bits
      {Op::Plus, {U(kU64Max), U(1)}, U(0)},
      {Op::Minus, {I(kI64Min), I(1)}, I(kI64Max)},
      {Op::Multiply, {I(kI64Min), I(-1)}, U(1ull << 63)},
      // (2^64-1)^2 wraps in 128 bits to 1 - 2^65: negative, low bits 1
      {Op::Multiply, {U(kU64Max), U(kU64Max)}, I(1)},
  });
}

TEST(ScalarOpTest, FloatArithmeticAndOperandErrors) {
  // A float on either side gives a float. A null beside any operand gives null for
  // Plus/Minus/Multiply, even next to a string, but Divide rejects null. Non-number errors say
  // "expected integer" when no float is present and "expected number" otherwise. Division is
  // always float: 7 / 2 = 3.5, 1 / 0 = inf, 0.0 / 0 = NaN.
  run_scalar_cases({
      {Op::Plus, {I(1), F(2.5)}, F(3.5)},
      {Op::Minus, {F(0.5), U(2)}, F(-1.5)},
      {Op::Multiply, {F(kInf), I(0)}, F(kNaN)},
      {Op::Plus, {N(), S("a")}, N()},
      {Op::Multiply, {F(2.0), N()}, N()},
      {Op::Plus, {S("a"), S("b")}, "expected integer"},
      {Op::Plus, {B(true), I(1)}, "expected integer"},
      {Op::Plus, {F(1.0), S("b")}, "expected number"},
      {Op::Minus, {B(false), F(1.0)}, "expected number"},
      {Op::Divide, {I(7), I(2)}, F(3.5)},
      {Op::Divide, {I(1), I(0)}, F(kInf)},
      {Op::Divide, {I(-1), U(0)}, F(-kInf)},
      {Op::Divide, {F(0.0), I(0)}, F(kNaN)},
      {Op::Divide, {N(), I(1)}, "expected number"},
      {Op::Divide, {I(1), S("x")}, "expected number"},
  });
}

TEST(ScalarOpTest, ModulusIsTruncatedOnExactValues) {
  // The remainder takes the dividend's sign: -7 % 2 = -1 and 7 % -2 = 1. kI64Min % -1 gives 0 and
  // no trap. kU64Max % 10 = 5. -7 % kU64Max stays -7 because |-7| is smaller. Null is a type error
  // here, unlike in Plus.
  run_scalar_cases({
      {Op::Modulus, {U(10), U(3)}, I(1)},
      {Op::Modulus, {I(-7), I(2)}, I(-1)},
      {Op::Modulus, {I(7), I(-2)}, I(1)},
      {Op::Modulus, {I(kI64Min), I(-1)}, I(0)},
      {Op::Modulus, {I(-7), U(kU64Max)}, I(-7)},
      {Op::Modulus, {U(kU64Max), I(-2)}, I(1)},
      {Op::Modulus, {U(kU64Max), U(10)}, I(5)},
      // the remainder is always an I64 holding the low 64 bits
      {Op::Modulus, {U(1ull << 63), U(kU64Max)}, I(kI64Min)},
      {Op::Modulus, {I(5), I(0)}, "modulus by zero"},
      {Op::Modulus, {U(5), U(0)}, "modulus by zero"},
      {Op::Modulus, {N(), I(2)}, "expected integer"},
      {Op::Modulus, {F(1.5), I(1)}, "expected integer"},
  });
}

TEST(ScalarOpTest, BitOperatorsAndMaskIfAny) {
  // Bit operators need non-negative integers of either kind and answer U64; a negative operand
  // errors, while a null operand gives null. MaskIfAny takes a value, a mask and a replacement. 6
  // & 4 is non-zero, so the replacement "x" is returned. 6 & 1 is zero and gives U64(0) without
  // ever needing argument 2, while 6 & 2 asks for it. Unlike the bit operators, it rejects a null
  // value.
  run_scalar_cases({
      {Op::BitAnd, {I(6), U(3)}, U(2)},
      {Op::BitOr, {U(5), I(2)}, U(7)},
      {Op::BitXor, {U(kU64Max), U(1)}, U(kU64Max - 1)},
      {Op::BitAnd, {I(-1), U(1)}, "expected unsigned integer"},
      {Op::BitOr, {F(1.0), U(1)}, "expected unsigned integer"},
      {Op::BitOr, {N(), I(1)}, N()},
      {Op::BitXor, {I(-1), N()}, N()},
      {Op::MaskIfAny, {I(6), I(4), S("x")}, S("x")},
      {Op::MaskIfAny, {U(6), U(1), S("x")}, U(0)},
      {Op::MaskIfAny, {U(6), U(1)}, U(0)},
      {Op::MaskIfAny, {U(6), U(2)}, "missing scalar op argument 2"},
      {Op::MaskIfAny, {I(-6), U(2), S("x")}, "mask_if_any value must be an unsigned integer"},
      {Op::MaskIfAny, {N(), U(2), S("x")}, "mask_if_any value must be an unsigned integer"},
      {Op::MaskIfAny, {U(6), F(2.0), S("x")}, "mask_if_any mask must be an unsigned integer"},
  });
}

TEST(ScalarOpTest, ComparisonsAndTheirNullRules) {
  // Equality is total: null equals null and differs from non-null, numbers compare across kinds (1
  // == 1.0), NaN is unequal to itself, unlike kinds are simply unequal, and lists compare
  // element-wise across integer kinds. Ordering gives null when either side is null, and errors
  // for mixed kinds, NaN or lists. Signed and unsigned are compared by value, so -1 >= 0 is false.
  run_scalar_cases({
      {Op::Eq, {N(), N()}, B(true)},
      {Op::Eq, {N(), I(1)}, B(false)},
      {Op::NotEq, {N(), I(1)}, B(true)},
      {Op::Eq, {I(1), F(1.0)}, B(true)},
      {Op::Eq, {F(kNaN), F(kNaN)}, B(false)},
      {Op::NotEq, {F(kNaN), F(kNaN)}, B(true)},
      {Op::Eq, {S("a"), I(1)}, B(false)},
      {Op::Eq, {L({I(1)}), L({U(1)})}, B(true)},
      {Op::Lt, {N(), I(1)}, N()},
      {Op::GtEq, {I(1), N()}, N()},
      {Op::Lt, {S("ab"), S("b")}, B(true)},
      {Op::LtEq, {I(2), U(2)}, B(true)},
      {Op::Gt, {B(true), B(false)}, B(true)},
      {Op::GtEq, {I(-1), U(0)}, B(false)},
      {Op::Lt, {S("a"), I(1)}, "cannot compare values"},
      {Op::Gt, {F(kNaN), I(1)}, "cannot compare values"},
      {Op::LtEq, {L({}), L({})}, "cannot compare values"},
  });
}

TEST(ScalarOpTest, LogicalOperatorsOnValues) {
  // Null counts as false. Once And's left side is false, or Or's is true, the right side is not
  // type-checked: Or(true, 5) is true, but And(true, 5) errors. The left operand is checked first.
  // Not(null) is true, and IsNull/IsNotNull accept any kind.
  run_scalar_cases({
      {Op::And, {N(), I(5)}, B(false)},
      {Op::And, {B(true), N()}, B(false)},
      {Op::And, {B(true), B(true)}, B(true)},
      {Op::And, {B(true), I(5)}, "expected boolean expression, got I64(5)"},
      {Op::And, {I(5), B(true)}, "expected boolean expression, got I64(5)"},
      {Op::Or, {N(), B(true)}, B(true)},
      {Op::Or, {B(false), N()}, B(false)},
      {Op::Or, {B(true), I(5)}, B(true)},
      {Op::Or, {S("x"), B(true)}, "expected boolean expression, got Str(\"x\")"},
      {Op::Not, {N()}, B(true)},
      {Op::Not, {B(true)}, B(false)},
      {Op::Not, {I(0)}, "expected boolean expression, got I64(0)"},
      {Op::IsNull, {N()}, B(true)},
      {Op::IsNull, {I(0)}, B(false)},
      {Op::IsNotNull, {N()}, B(false)},
      {Op::IsNotNull, {L({})}, B(true)},
  });
}

TEST(ScalarOpTest, Casts) {
  // CastBool accepts only booleans. CastInt reinterprets 2^63 as kI64Min and rejects floats even
  // when they are integral. CastUInt rejects negatives and strings. CastFloat of kU64Max rounds to
  // 2^64. CastString writes 1.0 as "1" and a list as JSON text.
  run_scalar_cases({
      {Op::CastBool, {B(false)}, B(false)},
      {Op::CastBool, {I(1)}, "expected boolean expression, got I64(1)"},
      {Op::CastInt, {U(1ull << 63)}, I(kI64Min)},
      {Op::CastInt, {I(-3)}, I(-3)},
      {Op::CastInt, {F(1.5)}, "expected integer"},
      {Op::CastInt, {F(1.0)}, "expected integer"},
      {Op::CastUInt, {I(5)}, U(5)},
      {Op::CastUInt, {I(-1)}, "expected unsigned integer"},
      {Op::CastUInt, {S("1")}, "expected unsigned integer"},
      {Op::CastFloat, {I(-3)}, F(-3.0)},
      {Op::CastFloat, {U(kU64Max)}, F(18446744073709551616.0)},
      {Op::CastFloat, {B(true)}, "expected number"},
      {Op::CastString, {F(1.0)}, S("1")},
      {Op::CastString, {S("same")}, S("same")},
      {Op::CastString, {L({I(1), S("a"), N()})}, S("[1,\"a\",null]")},
  });
  // a string cast to string shares its buffer
  Value text = S("shared");
  // Comparing data pointers shows the result reuses the input's string storage.
  auto cast = eval_scalar_op(Op::CastString, ValueList{text});
  ASSERT_TRUE(cast);
  EXPECT_EQ(cast->as_str().data(), text.as_str().data());
  // Every cast passes null through as null.
  for (auto op : {Op::CastBool, Op::CastInt, Op::CastUInt, Op::CastFloat, Op::CastString}) {
    EXPECT_TRUE(matches(eval_scalar_op(op, ValueList{N()}), N())) << static_cast<int>(op);
  }
}

TEST(ScalarOpTest, CastToStringText) {
  struct Case {
    Value value;
    std::string text;
  };
  // Floats print positionally without an exponent, keep the sign of -0, and spell NaN and
  // infinities as shown. A top-level string is not quoted. Struct keys come out sorted by name (b,
  // a, c becomes a, b, c), and a NaN inside a container becomes null.
  for (const auto& c : std::vector<Case>{
           {B(true), "true"},
           {I(kI64Min), "-9223372036854775808"},
           {U(kU64Max), "18446744073709551615"},
           {F(1.0), "1"},
           {F(-0.0), "-0"},
           {F(0.1), "0.1"},
           {F(-123.456), "-123.456"},
           {F(1e20), "100000000000000000000"},
           {F(1e-7), "0.0000001"},
           {F(kNaN), "NaN"},
           {F(kInf), "inf"},
           {F(-kInf), "-inf"},
           {S("x\"y"), "x\"y"},
           {St({{"b", I(1)}, {"a", F(2.5)}, {"c", L({F(kNaN)})}}), R"({"a":2.5,"b":1,"c":[null]})"},
       }) {
    EXPECT_EQ(cast_to_string(c.value), c.text) << c.value.debug();
  }
  // Extreme magnitudes stay positional and read back to the same double.
  for (double f : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), 1.0 / 3.0}) {
    std::string text = cast_to_string(F(f));
    // No exponent marker appears even at the largest and smallest magnitudes.
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    // strtod gives back exactly the same double, so enough digits are printed to round-trip.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), f) << text;
  }
}

TEST(ScalarOpTest, MissingOperandsAreReportedByIndex) {
  // Every op code from 0 through IsNotNull, when given no operands, reports argument 0.
  for (int code = 0; code <= static_cast<int>(Op::IsNotNull); ++code) {
    auto op = static_cast<Op>(code);
    EXPECT_TRUE(matches(eval_scalar_op(op, {}), "missing scalar op argument 0")) << code;
  }
  // Two-operand ops and MaskIfAny report argument 1 when only a string operand is given, so the
  // count is checked before the string could cause a type error.
  for (auto op : {Op::And, Op::Or, Op::Eq, Op::NotEq, Op::Lt, Op::LtEq, Op::Gt, Op::GtEq, Op::Plus, Op::Minus,
                  Op::Multiply, Op::Divide, Op::Modulus, Op::BitAnd, Op::BitOr, Op::BitXor, Op::MaskIfAny}) {
    // arity is checked before operand types, whatever the first operand is
    EXPECT_TRUE(matches(eval_scalar_op(op, ValueList{S("x")}), "missing scalar op argument 1"))
        << static_cast<int>(op);
  }
  // extra operands are ignored, also beyond the inline argument buffer
  EXPECT_TRUE(matches(eval(scalar(Op::Plus, lits({I(1), I(2), I(3), I(4), I(5), I(6)})), kCtx), U(3)));
  // 3 & 1 = 1 is non-zero, so the replacement "y" comes back and the trailing 4 and 5 are ignored.
  EXPECT_TRUE(matches(eval(scalar(Op::MaskIfAny, lits({I(3), I(1), S("y"), I(4), I(5)})), kCtx), S("y")));
}

// Names are case-sensitive ("plus" fails), "Not" is not binary, and the error quotes the name as
// given.
TEST(ScalarOpTest, ParseBinaryOp) {
  const std::pair<const char*, Op> known[] = {
      {"And", Op::And},       {"Or", Op::Or},         {"Eq", Op::Eq},         {"NotEq", Op::NotEq},
      {"Lt", Op::Lt},         {"LtEq", Op::LtEq},     {"Gt", Op::Gt},         {"GtEq", Op::GtEq},
      {"Plus", Op::Plus},     {"Minus", Op::Minus},   {"Multiply", Op::Multiply}, {"Divide", Op::Divide},
      {"Modulus", Op::Modulus}, {"BitAnd", Op::BitAnd}, {"BitOr", Op::BitOr},   {"BitXor", Op::BitXor},
  };
  for (const auto& [name, op] : known) {
    auto parsed = parse_binary_op(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(*parsed, op) << name;
  }
  for (const char* name : {"TrueDivide", "plus", "", "Not"}) {
    auto parsed = parse_binary_op(name);
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error().to_string(), "unsupported binary op \"" + std::string(name) + "\"");
  }
}

// ---------------------------------------------------------------------------
// The tree walk.

TEST(EvalTest, AndOrShortCircuit) {
  // Each case runs a two-operand tree whose right side is either a literal or poison(). And stops
  // at a false or null left side, and Or stops at a true one, without reaching poison. Otherwise
  // the right side is evaluated, and a poison error proves it. A non-boolean left side errors
  // before the right side is touched.
  struct Case {
    Op op;
    Value left;
    bool right_poisoned;
    Value right;
    Want want;
  };
  for (const auto& c : std::vector<Case>{
           {Op::And, N(), true, {}, B(false)},
           {Op::And, B(false), true, {}, B(false)},
           {Op::And, B(true), true, {}, kPoisonError},
           {Op::And, B(true), false, N(), B(false)},
           {Op::And, B(true), false, B(true), B(true)},
           {Op::And, B(true), false, I(5), "expected boolean expression, got I64(5)"},
           {Op::And, I(5), true, {}, "expected boolean expression, got I64(5)"},
           {Op::Or, B(true), true, {}, B(true)},
           {Op::Or, N(), false, B(true), B(true)},
           {Op::Or, N(), false, N(), B(false)},
           {Op::Or, B(false), true, {}, kPoisonError},
           {Op::Or, F(1.0), true, {}, "expected boolean expression, got F64(1.0)"},
       }) {
    auto expr = scalar(c.op, exprs(lit(c.left), c.right_poisoned ? poison() : lit(c.right)));
    EXPECT_TRUE(matches(eval(expr, kCtx), c.want)) << static_cast<int>(c.op) << " " << c.left.debug();
  }
  // arity is reported before anything is evaluated
  EXPECT_TRUE(matches(eval(scalar(Op::And, {}), kCtx), "missing scalar op argument 0"));
  // Even a poisoned sole operand yields the arity error, so argument count is checked before
  // evaluation.
  EXPECT_TRUE(matches(eval(scalar(Op::Or, exprs(poison())), kCtx), "missing scalar op argument 1"));
}

// Only the branch the predicate picks is evaluated. A null predicate picks the else branch, a
// non-boolean predicate errors, and a predicate error propagates.
TEST(EvalTest, TernaryEvaluatesOnlyTheChosenBranch) {
  auto ternary = [](Value predicate, E yes, E no) { return E::ternary(lit(std::move(predicate)), std::move(yes), std::move(no)); };
  EXPECT_TRUE(matches(eval(ternary(B(true), lit(I(1)), poison()), kCtx), I(1)));
  EXPECT_TRUE(matches(eval(ternary(B(false), poison(), lit(I(2))), kCtx), I(2)));
  EXPECT_TRUE(matches(eval(ternary(N(), poison(), lit(I(3))), kCtx), I(3)));
  EXPECT_TRUE(matches(eval(ternary(B(true), poison(), lit(I(3))), kCtx), kPoisonError));
  EXPECT_TRUE(matches(eval(ternary(I(1), lit(I(1)), lit(I(2))), kCtx), "expected boolean expression, got I64(1)"));
  EXPECT_TRUE(matches(eval(E::ternary(poison(), lit(I(1)), lit(I(2))), kCtx), kPoisonError));
  // nested in the chosen branch, behind an alias
  auto nested = ternary(B(false), poison(), E::alias("x", ternary(B(true), lit(S("deep")), poison())));
  EXPECT_TRUE(matches(eval(nested, kCtx), S("deep")));
}

TEST(EvalTest, ElementAliasesAndErrorPropagation) {
  // Without ctx.element set, element() fails; with it pointing at a value, element() reads that
  // value.
  EXPECT_TRUE(matches(eval(poison(), kCtx), kPoisonError));
  Value element = S("elem");
  EvalCtx inside = kCtx;
  inside.element = &element;
  EXPECT_TRUE(matches(eval(E::element(), inside), S("elem")));

  E chain = lit(I(7));
  // A thousand nested aliases still give the inner value unchanged.
  for (int i = 0; i < 1000; ++i) chain = E::alias(std::string("a").append(std::to_string(i)), std::move(chain));
  EXPECT_TRUE(matches(eval(chain, kCtx), I(7)));

  // an operand's error comes back unchanged, whatever the operator
  EXPECT_TRUE(matches(eval(scalar(Op::Plus, exprs(lit(I(1)), poison())), kCtx), kPoisonError));
  EXPECT_TRUE(matches(eval(E::string(StringOp::Contains, exprs(poison(), lit(S("a")))), kCtx), kPoisonError));
  // A struct field read fails with the operand's own error.
  StructOp field{StructOp::Kind::FieldByName, "a", {}};
  EXPECT_TRUE(matches(eval(E::structure(field, exprs(poison())), kCtx), kPoisonError));
  // list operators get their argument expressions
  ListOp length{.kind = ListOp::Kind::Length, .names = {}};
  // Length counts null items too, so [1, null] gives U64(2).
  EXPECT_TRUE(matches(eval(E::list(length, exprs(lit(L({I(1), N()})))), kCtx), U(2)));
  EXPECT_TRUE(matches(eval(E::list(length, exprs(poison())), kCtx), kPoisonError));
  // the first failing operand wins
  auto first = scalar(Op::Plus, exprs(scalar(Op::Divide, lits({S("a"), I(1)})), poison()));
  // Operands run left to right: the Divide of "a" by 1 fails first, so its message wins over the
  // later poison.
  EXPECT_TRUE(matches(eval(first, kCtx), "expected number"));
}

// ---------------------------------------------------------------------------
// String predicates.

TEST(StringOpTest, BytewisePredicatesAndErrors) {
  using SO = StringOp;
  // Each row goes through eval_string_op by value and through the tree.
  struct Case {
    SO op;
    ValueList args;
    Want want;
  };
  // The length is given explicitly so the embedded NUL byte stays inside the string.
  const std::string nul_in_middle("a\0b", 3);
  // An empty needle is always found. Matching is literal, byte-wise and case-sensitive. Null on
  // either side gives null, but a non-string beside a null still errors. Arity is reported by
  // index, and extra operands are ignored.
  for (const auto& c : std::vector<Case>{
           {SO::Contains, {S("abc"), S("")}, B(true)},
           {SO::Contains, {S(""), S("")}, B(true)},
           {SO::Contains, {S("ab"), S("abc")}, B(false)},
           {SO::Contains, {S("xabcx"), S("bc")}, B(true)},
           {SO::Contains, {S(nul_in_middle), S(std::string_view("\0", 1))}, B(true)},
           {SO::Contains, {S("naïve"), S("ï")}, B(true)},
           {SO::Contains, {S("ABC"), S("b")}, B(false)},
           {SO::StartsWith, {S("abc"), S("abc")}, B(true)},
           {SO::StartsWith, {S("ab"), S("abc")}, B(false)},
           {SO::StartsWith, {S("é"), S("\xc3")}, B(true)},  // bytes, not characters
           {SO::EndsWith, {S("abc"), S("bc")}, B(true)},
           {SO::EndsWith, {S("abc"), S("ab")}, B(false)},
           {SO::EndsWith, {S("c"), S("abc")}, B(false)},
           {SO::Contains, {S("a.c"), S(".")}, B(true)},
           {SO::Contains, {S("abc"), S("a.c")}, B(false)},  // no pattern syntax
           {SO::Contains, {N(), S("a")}, N()},
           {SO::EndsWith, {S("a"), N()}, N()},
           {SO::Contains, {N(), I(5)}, "string operation expected strings, got I64(5)"},
           {SO::Contains, {I(5), N()}, "string operation expected strings, got I64(5)"},
           {SO::StartsWith, {}, "missing string op argument 0"},
           {SO::StartsWith, {S("a")}, "missing string op argument 1"},
           {SO::StartsWith, {B(true)}, "string operation expected strings, got Bool(true)"},
           {SO::EndsWith, {S("abc"), S("c"), I(1), I(2), I(3)}, B(true)},
       }) {
    // The label shows the op number and the first argument, if any.
    std::string what = std::to_string(static_cast<int>(c.op)) + " " + (c.args.empty() ? "" : c.args[0].debug());
    EXPECT_TRUE(matches(eval_string_op(c.op, c.args), c.want)) << what;
    EXPECT_TRUE(matches(eval(E::string(c.op, lits(c.args)), kCtx), c.want)) << what;
  }
}

// ---------------------------------------------------------------------------
// Struct operators.

Result<Value> eval_struct(StructOp op, std::vector<E> args) { return eval(E::structure(std::move(op), std::move(args)), kCtx); }
// Builders for struct operators. WithFields takes the base struct as argument 0 and then one value
// expression per listed name.
StructOp with_fields(std::vector<std::string> names) { return {StructOp::Kind::WithFields, "", std::move(names)}; }
StructOp field_by_name(std::string name) { return {StructOp::Kind::FieldByName, std::move(name), {}}; }
StructOp rename_fields(std::vector<std::string> names) { return {StructOp::Kind::RenameFields, "", std::move(names)}; }
const StructOp kJsonEncode{StructOp::Kind::JsonEncode, "", {}};

// Lists field names in order so the order is checked directly; errors and non-structs fall back to
// render.
std::string field_names(const Result<Value>& r) {
  if (!r || !r->is_struct()) return render(r);
  std::string out;
  for (const auto& f : r->as_struct()) out += (out.empty() ? "" : ",") + f.name;
  return out;
}

TEST(StructOpTest, WithFieldsReplacesInPlaceAndAppends) {
  auto base = St({{"a", I(1)}, {"b", I(2)}});
  // b keeps its position with the new value 20, and c, which is new, is added at the end.
  auto r = eval_struct(with_fields({"b", "c"}), exprs(lit(base), lit(I(20)), lit(I(30))));
  EXPECT_TRUE(matches(r, St({{"a", I(1)}, {"b", I(20)}, {"c", I(30)}})));
  EXPECT_EQ(field_names(r), "a,b,c");
  // only the first of duplicate names is replaced; a name given twice is set twice
  auto dup = eval_struct(with_fields({"a", "a"}),
                         exprs(lit(St({{"a", I(1)}, {"a", I(2)}})), lit(I(8)), lit(I(9))));
  ASSERT_TRUE(dup);
  EXPECT_EQ(render(dup), R"(Struct([("a", I64(9)), ("a", I64(2))]))");

  // A null base gives null without evaluating the field expressions, so the poison is never
  // reached.
  EXPECT_TRUE(matches(eval_struct(with_fields({"x"}), exprs(lit(N()), poison())), N()));
  EXPECT_TRUE(matches(eval_struct(with_fields({"x"}), exprs(lit(I(5)), lit(I(1)))), "expected struct, got I64(5)"));
  EXPECT_TRUE(matches(eval_struct(with_fields({"x"}), {}), "missing base struct"));
  // There are fewer value expressions than names; the error names the first name without a value,
  // escaping its quote.
  EXPECT_TRUE(matches(eval_struct(with_fields({"b", "c\"d"}), exprs(lit(base), lit(I(1)))),
                      R"(missing struct field expression "c\"d")"));
  EXPECT_TRUE(matches(eval_struct(with_fields({"b"}), exprs(lit(base), poison())), kPoisonError));
  EXPECT_TRUE(matches(eval_struct(with_fields({"b"}), exprs(poison(), lit(I(1)))), kPoisonError));
  // the source struct is shared, never changed
  EXPECT_EQ(base.debug(), R"(Struct([("a", I64(1)), ("b", I64(2))]))");
}

TEST(StructOpTest, FieldByNameAndRenameFields) {
  auto abc = St({{"a", I(1)}, {"b", I(2)}, {"c", I(3)}});
  // A missing field reads null, the first of duplicate names wins, a null struct gives null, and
  // any other kind errors.
  EXPECT_TRUE(matches(eval_struct(field_by_name("b"), exprs(lit(abc))), I(2)));
  EXPECT_TRUE(matches(eval_struct(field_by_name("z"), exprs(lit(abc))), N()));
  EXPECT_TRUE(matches(eval_struct(field_by_name("a"), exprs(lit(St({{"a", I(1)}, {"a", I(2)}})))), I(1)));
  EXPECT_TRUE(matches(eval_struct(field_by_name("a"), exprs(lit(N()))), N()));
  EXPECT_TRUE(matches(eval_struct(field_by_name("a"), exprs(lit(L({})))), "expected struct, got List([])"));
  EXPECT_TRUE(matches(eval_struct(field_by_name("a"), {}), "missing struct op argument 0"));

  auto renamed = eval_struct(rename_fields({"x"}), exprs(lit(abc)));
  // Fields beyond the given names are called field_<index>, here field_1 and field_2.
  EXPECT_TRUE(matches(renamed, St({{"x", I(1)}, {"field_1", I(2)}, {"field_2", I(3)}})));
  EXPECT_EQ(field_names(renamed), "x,field_1,field_2");
  // Surplus names beyond the three fields are dropped.
  EXPECT_EQ(field_names(eval_struct(rename_fields({"p", "q", "r", "s"}), exprs(lit(abc)))), "p,q,r");
  EXPECT_TRUE(matches(eval_struct(rename_fields({"x"}), exprs(lit(N()))), N()));
  EXPECT_TRUE(matches(eval_struct(rename_fields({"x"}), exprs(lit(I(5)))), "expected struct, got I64(5)"));
  EXPECT_TRUE(matches(eval_struct(rename_fields({}), {}), "missing struct op argument 0"));
  // every argument is evaluated before argument 0 is used
  EXPECT_TRUE(matches(eval_struct(field_by_name("a"), exprs(lit(abc), poison())), kPoisonError));
}

TEST(StructOpTest, JsonEncode) {
  // Keys are sorted, NaN becomes null, and a plain integer encodes as its digits; null input gives
  // null, not text.
  EXPECT_TRUE(matches(eval_struct(kJsonEncode, exprs(lit(St({{"b", I(1)}, {"a", S("x")}})))), S(R"({"a":"x","b":1})")));
  EXPECT_TRUE(matches(eval_struct(kJsonEncode, exprs(lit(L({I(1), I(2)})))), S("[1,2]")));
  EXPECT_TRUE(matches(eval_struct(kJsonEncode, exprs(lit(F(kNaN)))), S("null")));
  EXPECT_TRUE(matches(eval_struct(kJsonEncode, exprs(lit(I(-5)))), S("-5")));
  EXPECT_TRUE(matches(eval_struct(kJsonEncode, exprs(lit(N()))), N()));
  EXPECT_TRUE(matches(eval_struct(kJsonEncode, {}), "missing struct argument"));
  // bytes that are not UTF-8 are replaced instead of failing the writer
  auto bad = eval_struct(kJsonEncode, exprs(lit(S("a\xff"))));
  EXPECT_TRUE(matches(bad, S("\"a\xef\xbf\xbd\"")));
  // CastString of a list goes through the same replacing writer.
  EXPECT_TRUE(matches(eval_scalar_op(Op::CastString, ValueList{L({S("\xc3")})}), S("[\"\xef\xbf\xbd\"]")));
}

// ---------------------------------------------------------------------------
// Payload columns: the comparison fast path against the generic path.

std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  // ValueOrDie aborts on a malformed literal, so a bad grid entry stops the run at once.
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

// Edges carry the given payload columns; edge i runs from node i % 3 to
// node (i + 1) % 3.
struct PayloadGraph {
  Repo repo;

  // The row count comes from the first column, and every column should have that many rows.
  // Topology columns come first, then each payload column under its given name.
  static PayloadGraph make(const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>& columns,
                           std::shared_ptr<arrow::RecordBatch> nodes = testing::dense_nodes(3)) {
    int64_t rows = columns.front().second->length();
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (int64_t i = 0; i < rows; ++i) pairs.push_back({uint64_t(i % 3), uint64_t((i + 1) % 3)});
    auto topology = testing::dense_edges(pairs);
    std::vector<std::string> names = {"id", "src", "dest"};
    std::vector<std::shared_ptr<arrow::Array>> arrays = {topology->column(0), topology->column(1),
                                                         topology->column(2)};
    for (const auto& [name, array] : columns) {
      names.push_back(name);
      arrays.push_back(array);
    }
    auto repo = Repo::from_tables(std::move(nodes), testing::batch(names, arrays));
    // Throws so that a bad table fails the test loudly instead of returning a half-built graph.
    if (!repo) throw std::runtime_error(repo.error().to_string());
    return PayloadGraph{std::move(*repo)};
  }

  // Binds a column reference in the given scope (edge, src or dest) against this graph and wraps
  // it as an expression.
  E column(ColumnRef::Kind scope, const std::string& name) const {
    auto bound = BoundColumn::bind(ColumnRef{scope, name}, repo, {});
    if (!bound) throw std::runtime_error(bound.error().to_string());
    return E::column(std::move(*bound));
  }

  // src and dst follow the same i % 3 -> (i + 1) % 3 rule as make. Fields not set here keep their
  // defaults, so there is no state or element.
  EvalCtx ctx(EdgeRow edge) const {
    EvalCtx c;
    c.identity = &repo.identity();
    c.edge = edge;
    c.src = static_cast<NodeIndex>(edge % 3);
    c.dst = static_cast<NodeIndex>((edge + 1) % 3);
    return c;
  }
};

struct GridColumn {
  std::string name;
  std::shared_ptr<arrow::DataType> type;
  std::string json;
  bool scalar;  // the fast path must answer for it
};

// Every grid column has six rows with a null in row 2. Each comparison between a cell and a
// literal, in either order and with or without an alias, must give the same answer from the tree
// walk as from eval_scalar_op on the value read out of the cell.
TEST(FastPathTest, AgreesWithTheGenericPathOverAGrid) {
  const std::vector<GridColumn> grid = {
      {"bool", arrow::boolean(), "[true, false, null, true, false, null]", true},
      {"i8", arrow::int8(), "[-1, 2, null, 0, 127, -128]", true},
      {"i32", arrow::int32(), "[2, -5, null, 7, 0, 1]", true},
      {"i64", arrow::int64(), "[2, -1, null, 9007199254740993, -9223372036854775808, 9223372036854775807]", true},
      {"u8", arrow::uint8(), "[0, 2, null, 255, 1, 3]", true},
      {"u64", arrow::uint64(), "[2, 0, null, 18446744073709551615, 9223372036854775808, 1]", true},
      {"f32", arrow::float32(), "[2.0, -0.5, null, NaN, Inf, 2.5]", true},
      {"f64", arrow::float64(), "[2.0, 2.5, null, NaN, -Inf, -0.0]", true},
      {"utf8", arrow::utf8(), R"(["b", "a", null, "", "ba", "\u00e9"])", true},
      {"large_utf8", arrow::large_utf8(), R"(["b", "a", null, "", "ba", "\u00e9"])", true},
      {"utf8_view", arrow::utf8_view(), R"(["b", "a", null, "", "a long string beyond the inline view", "\u00e9"])",
       true},
      {"list", arrow::list(arrow::int64()), "[[1], [], null, [2, null], [1], []]", false},
      {"struct", arrow::struct_({arrow::field("a", arrow::int64())}), R"([{"a": 1}, null, {"a": null}, {"a": 2}, {"a": 1}, {"a": 0}])",
       false},
  };
  std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns;
  for (const auto& c : grid) columns.push_back({c.name, from_json(c.type, c.json)});
  auto g = PayloadGraph::make(columns);

  // Literals span null, both integer kinds at their extremes, -0.0, NaN, -inf, empty and multibyte
  // strings, and one list and one struct.
  const ValueList literals = {N(),          B(true),     B(false),      I(-1),   I(2),      U(2),
                              U(kU64Max),   I(kI64Min),  F(2.0),        F(2.5),  F(-0.0),   F(kNaN),
                              F(-kInf),     S("b"),      S(""),         S("\xc3\xa9"), L({I(1)}), St({{"a", I(1)}})};
  const Op ops[] = {Op::Eq, Op::NotEq, Op::Lt, Op::LtEq, Op::Gt, Op::GtEq};
  int answered = 0;
  for (const auto& c : grid) {
    for (EdgeRow row = 0; row < 6; ++row) {
      auto ctx = g.ctx(row);
      auto cell = g.column(ColumnRef::Kind::Edge, c.name);
      // The cell is read through the generic column path, to serve as the by-value reference.
      auto read = eval(cell, ctx);
      ASSERT_TRUE(read) << render(read);
      for (const auto& literal : literals) {
        for (auto op : ops) {
          for (bool reversed : {false, true}) {
            // Wrapping the column in an alias must not take the case off the fast path.
            for (bool aliased : {false, true}) {
              E column = aliased ? E::alias("c", g.column(ColumnRef::Kind::Edge, c.name))
                                 : g.column(ColumnRef::Kind::Edge, c.name);
              auto args = reversed ? exprs(lit(literal), std::move(column)) : exprs(std::move(column), lit(literal));
              auto fast = try_eval_scalar_fast_path(op, args, ctx);
              // The fast path answers exactly for the scalar column types and declines lists and
              // structs.
              EXPECT_EQ(fast.has_value(), c.scalar) << c.name;
              if (fast) ++answered;
              // The by-value reference keeps the operands in the same order as the tree.
              auto generic = reversed ? eval_scalar_op(op, ValueList{literal, *read})
                                      : eval_scalar_op(op, ValueList{*read, literal});
              auto walked = eval(scalar(op, std::move(args)), ctx);
              EXPECT_TRUE(agree(walked, generic))
                  << c.name << " row " << row << " op " << static_cast<int>(op) << " literal " << literal.debug()
                  << (reversed ? " reversed" : "");
            }
          }
        }
      }
    }
  }
  // Makes sure the fast path actually answered some cases, so the agreement checks did cover it.
  EXPECT_GT(answered, 0);
}

TEST(FastPathTest, AppliesOnlyToPayloadColumnAgainstLiteral) {
  auto g = PayloadGraph::make({{"w", from_json(arrow::int64(), "[1, 5, 9]")}});
  auto w = [&] { return g.column(ColumnRef::Kind::Edge, "w"); };
  auto ctx = g.ctx(1);
  // It declines non-comparison ops, column against column, literal against literal, topology
  // columns such as id, and state slots.
  EXPECT_FALSE(try_eval_scalar_fast_path(Op::Plus, exprs(w(), lit(I(1))), ctx));
  EXPECT_FALSE(try_eval_scalar_fast_path(Op::Lt, exprs(w(), w()), ctx));
  EXPECT_FALSE(try_eval_scalar_fast_path(Op::Lt, exprs(lit(I(1)), lit(I(2))), ctx));
  EXPECT_FALSE(try_eval_scalar_fast_path(Op::Lt, exprs(g.column(ColumnRef::Kind::Edge, "id"), lit(I(2))), ctx));
  EXPECT_FALSE(try_eval_scalar_fast_path(Op::Lt, exprs(E::column(BoundColumn::state_slot(0)), lit(I(2))), ctx));
  // Aliases nested two deep are looked through: row 1 has w = 5 < 6.
  auto fast = try_eval_scalar_fast_path(Op::Lt, exprs(E::alias("a", E::alias("b", w())), lit(I(6))), ctx);
  ASSERT_TRUE(fast);
  EXPECT_TRUE(matches(*fast, B(true)));
  // With zero or one argument the fast path still answers, reporting the missing argument's index.
  for (size_t n : {0, 1}) {
    std::vector<E> args;
    if (n) args.push_back(w());
    auto missing = try_eval_scalar_fast_path(Op::Eq, args, ctx);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(matches(*missing, "missing scalar op argument " + std::to_string(n)));
  }
  // Comparing an int column with a string keeps the generic rules: ordering errors and equality is
  // false.
  EXPECT_TRUE(matches(eval(scalar(Op::Lt, exprs(w(), lit(S("x")))), ctx), "cannot compare values"));
  EXPECT_TRUE(matches(eval(scalar(Op::Eq, exprs(w(), lit(S("x")))), ctx), B(false)));
}

TEST(FastPathTest, ReadsTheRowOfTheColumnsScope) {
  auto nodes = testing::batch({"id", "w"}, {testing::u64_array({0, 1, 2}), from_json(arrow::int64(), "[10, 20, 30]")});
  auto g = PayloadGraph::make({{"w", from_json(arrow::int64(), "[100, 200, 300]")}}, nodes);
  // For this edge, src reads node 2 (w 30), dest reads node 0 (w 10), and edge reads 300. So 30 <
  // 25 is false, 30 < 35 and 10 < 15 are true, 300 < 250 is false, and 300 < 350 is true.
  auto ctx = g.ctx(2);  // edge 2 runs from node 2 to node 0
  auto below = [&](ColumnRef::Kind scope, int64_t bound) {
    return eval(scalar(Op::Lt, exprs(g.column(scope, "w"), lit(I(bound)))), ctx);
  };
  EXPECT_TRUE(matches(below(ColumnRef::Kind::Src, 25), B(false)));
  EXPECT_TRUE(matches(below(ColumnRef::Kind::Src, 35), B(true)));
  EXPECT_TRUE(matches(below(ColumnRef::Kind::Dest, 15), B(true)));
  EXPECT_TRUE(matches(below(ColumnRef::Kind::Edge, 250), B(false)));
  EXPECT_TRUE(matches(below(ColumnRef::Kind::Edge, 350), B(true)));
}

// ---------------------------------------------------------------------------
// Scalar evaluation over payload columns, states and literals stays off the heap.

TEST(EvalAllocationTest, ScalarExpressionsDoNotAllocate) {
  auto g = PayloadGraph::make({{"w", from_json(arrow::int64(), "[1, 5, 9]")},
                               {"x", from_json(arrow::float64(), "[0.5, 1.5, null]")}});
  // Slot 0 holds 40 and slot 1 holds 2.5.
  std::vector<StateValue> state = {StateValue(I(40)), StateValue(F(2.5))};
  auto ctx = g.ctx(1);
  ctx.state = state;
  auto w = [&] { return g.column(ColumnRef::Kind::Edge, "w"); };
  auto x = [&] { return g.column(ColumnRef::Kind::Edge, "x"); };
  // Reads state slot 0 (40).
  auto spent = [] { return E::column(BoundColumn::state_slot(0)); };
  std::vector<std::pair<std::string, E>> cases;
  cases.emplace_back("w < 5", scalar(Op::Lt, exprs(w(), lit(I(5)))));
  cases.emplace_back("spent + w", scalar(Op::Plus, exprs(spent(), E::alias("w", w()))));
  // At row 1, w = 5 >= 1 and x = 1.5 < 2.0, so the And is true.
  cases.emplace_back("and", scalar(Op::And, exprs(scalar(Op::GtEq, exprs(w(), lit(I(1)))),
                                                  scalar(Op::Lt, exprs(x(), lit(F(2.0)))))));
  // x is not null at row 1, so the else branch gives 1.5 * 40.
  cases.emplace_back("ternary", E::ternary(scalar(Op::IsNull, exprs(x())), lit(I(0)),
                                           scalar(Op::Multiply, exprs(x(), spent()))));
  // 5 & 4 is non-zero, so the replacement, slot 0's value, is returned.
  cases.emplace_back("many args", scalar(Op::MaskIfAny, exprs(w(), lit(U(4)), spent(), lit(I(1)))));
  cases.emplace_back("literal string", E::string(StringOp::StartsWith, exprs(lit(S("abc")), lit(S("ab")))));
  for (const auto& [name, expr] : cases) {
    // One evaluation outside the count confirms the expression succeeds; only the 100 evaluations
    // that follow are measured.
    ASSERT_TRUE(eval(expr, ctx)) << name;
    uint64_t before = testing::allocation_count();
    for (int i = 0; i < 100; ++i) {
      auto r = eval(expr, ctx);
      ASSERT_TRUE(r);
    }
    EXPECT_EQ(testing::allocation_count() - before, 0u) << name;
  }
}

}  // namespace
}  // namespace tarnwick::dsl
