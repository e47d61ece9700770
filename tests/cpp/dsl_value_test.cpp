/*
 * Unit tests that pin down how DSL values behave: equality and ordering across numeric kinds,
 * struct equality regardless of field order, the boolean and list checks, debug and JSON
 * rendering, buffer sharing on copy, and column mapping over expression trees. The helpers S, L
 * and St build string, list and struct values so each case fits on one line. Failures from
 * compare, truthy, as_list and try_map_column come back as errors whose text is checked word for
 * word.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsl/eval.h"
#include "dsl/expr.h"
#include "dsl/value.h"

namespace tarnwick::dsl {
namespace {

Value S(const char* s) { return Value::str(s); }
Value L(ValueList items) { return Value::list(std::move(items)); }
Value St(FieldList fields) { return Value::structure(std::move(fields)); }

// Mixed numeric kinds are equal when their values agree, but a boolean never equals an integer,
// NaN never equals itself, and null equals only null. Lists compare element by element, so an
// extra trailing null makes them differ.
TEST(ValueTest, EqualityComparesNumbersAsFloats) {
  EXPECT_TRUE(eq_value(Value::i64(1), Value::f64(1.0)));
  EXPECT_TRUE(eq_value(Value::u64(1), Value::i64(1)));
  EXPECT_FALSE(eq_value(Value::boolean(true), Value::i64(1)));
  EXPECT_FALSE(eq_value(Value::f64(NAN), Value::f64(NAN)));
  EXPECT_TRUE(eq_value(Value(), Value()));
  EXPECT_FALSE(eq_value(Value(), Value::i64(0)));
  EXPECT_TRUE(eq_value(L({Value::i64(1), S("a")}), L({Value::f64(1.0), S("a")})));
  EXPECT_FALSE(eq_value(L({Value::i64(1)}), L({Value::i64(1), Value()})));
}

// Integers compare by value, not through doubles: distinct 64-bit ids above
// 2^53 stay distinct. An integer against a float still goes through the
// float.
TEST(ValueTest, IntegersCompareExactly) {
  // 2^60 is above 2^53, the range where a double holds every integer, so through doubles k60 and
  // k60 + 1 would collapse to one value.
  constexpr uint64_t k60 = uint64_t{1} << 60;
  const auto I = Value::i64;
  const auto U = Value::u64;
  EXPECT_FALSE(eq_value(U(k60), U(k60 + 1)));
  EXPECT_FALSE(eq_value(I(int64_t{k60}), U(k60 + 1)));
  EXPECT_TRUE(eq_value(I(int64_t{k60} + 1), U(k60 + 1)));
  // -1 and the largest uint64 share every bit, as do int64 min and 2^63, so the comparison must
  // weigh the sign and not the bits.
  EXPECT_FALSE(eq_value(I(-1), U(std::numeric_limits<uint64_t>::max())));  // same bits
  EXPECT_FALSE(eq_value(I(std::numeric_limits<int64_t>::min()), U(uint64_t{1} << 63)));
  EXPECT_EQ(*compare(U(k60), U(k60 + 1)), std::strong_ordering::less);
  EXPECT_EQ(*compare(U(k60 + 2), I(int64_t{k60} + 1)), std::strong_ordering::greater);
  EXPECT_EQ(*compare(I(-1), U(std::numeric_limits<uint64_t>::max())), std::strong_ordering::less);
  EXPECT_EQ(*compare(I(std::numeric_limits<int64_t>::min()), I(std::numeric_limits<int64_t>::min() + 1)),
            std::strong_ordering::less);
  EXPECT_EQ(*compare(U(5), I(5)), std::strong_ordering::equal);
  // integer against float: through the float, as before
  EXPECT_TRUE(eq_value(U(k60 + 1), Value::f64(static_cast<double>(k60))));
  // Converted to double, k60 + 1 rounds to 2^60, so against a float it counts as equal.
  EXPECT_EQ(*compare(U(k60 + 1), Value::f64(static_cast<double>(k60))), std::strong_ordering::equal);
}

// Fields match by name, and values mix numeric kinds as in plain equality; an extra field, even a
// null one, breaks equality.
TEST(ValueTest, StructEqualityIgnoresFieldOrder) {
  auto a = St({{"a", Value::i64(1)}, {"b", Value::i64(2)}});
  auto b = St({{"b", Value::i64(2)}, {"a", Value::f64(1.0)}});
  EXPECT_TRUE(eq_value(a, b));
  EXPECT_FALSE(eq_value(a, St({{"b", Value::i64(2)}, {"a", Value::i64(1)}, {"c", Value()}})));
  // the hashed lookup (8 fields and more) agrees with the linear one
  FieldList x, y;
  // x runs a..i forward and y runs i..a backward, giving nine fields.
  for (int i = 0; i < 9; ++i) x.push_back({std::string(1, static_cast<char>('a' + i)), Value::i64(i)});
  for (int i = 8; i >= 0; --i) y.push_back({std::string(1, static_cast<char>('a' + i)), Value::u64(i)});
  EXPECT_TRUE(eq_value(St(x), St(y)));
  // y was built from i = 8 first, so y[0] is field "i"; changing it leaves exactly one field
  // different.
  y[0].value = Value::i64(100);
  EXPECT_FALSE(eq_value(St(x), St(y)));
}

// Strings order character by character, so a prefix comes first; numbers of any kind order by
// value; false comes before true.
TEST(ValueTest, CompareOrdersAndRejects) {
  EXPECT_EQ(*compare(S("ab"), S("b")), std::strong_ordering::less);
  EXPECT_EQ(*compare(S("a"), S("ab")), std::strong_ordering::less);
  EXPECT_EQ(*compare(Value::i64(-1), Value::u64(0)), std::strong_ordering::less);
  EXPECT_EQ(*compare(Value::u64(0), Value::f64(0.5)), std::strong_ordering::less);
  EXPECT_EQ(*compare(Value::boolean(false), Value::boolean(true)), std::strong_ordering::less);
  // Each pair has no order: string against number, NaN, booleans against integers, and lists. Two
  // nulls are equal under eq_value yet still cannot be ordered.
  for (auto [a, b] : std::vector<std::pair<Value, Value>>{{S("a"), Value::i64(1)},
                                                          {Value::f64(NAN), Value::i64(1)},
                                                          {Value(), Value()},
                                                          {Value::boolean(true), Value::i64(1)},
                                                          {L({}), L({})}}) {
    auto r = compare(a, b);
    ASSERT_FALSE(r) << a.debug() << " vs " << b.debug();
    EXPECT_EQ(r.error().to_string(), "cannot compare values");
  }
}

// Only null (as false) and booleans are accepted as truth values. as_list returns a null pointer
// for null, a pointer to the items for a list, and an error for anything else.
TEST(ValueTest, TruthyAndAsList) {
  EXPECT_FALSE(*truthy(Value()));
  EXPECT_TRUE(*truthy(Value::boolean(true)));
  EXPECT_EQ(truthy(Value::i64(1)).error().to_string(), "expected boolean expression, got I64(1)");
  EXPECT_EQ(*as_list(Value()), nullptr);
  EXPECT_EQ((*as_list(L({Value::i64(1)})))->size(), 1u);
  EXPECT_EQ(as_list(S("x")).error().to_string(), "expected list, got Str(\"x\")");
}

TEST(ValueTest, DebugRendering) {
  EXPECT_EQ(Value().debug(), "Null");
  EXPECT_EQ(Value::boolean(false).debug(), "Bool(false)");
  EXPECT_EQ(Value::i64(-5).debug(), "I64(-5)");
  EXPECT_EQ(Value::u64(5).debug(), "U64(5)");
  // Whole floats keep a ".0", and NaN and infinities print by name.
  EXPECT_EQ(Value::f64(1.0).debug(), "F64(1.0)");
  EXPECT_EQ(Value::f64(0.25).debug(), "F64(0.25)");
  EXPECT_EQ(Value::f64(0.1).debug(), "F64(0.1)");
  EXPECT_EQ(Value::f64(1e20).debug(), "F64(1e20)");
  EXPECT_EQ(Value::f64(NAN).debug(), "F64(NaN)");
  EXPECT_EQ(Value::f64(-INFINITY).debug(), "F64(-inf)");
  EXPECT_EQ(S("a\"b").debug(), "Str(\"a\\\"b\")");
  EXPECT_EQ(L({Value::i64(1), Value()}).debug(), "List([I64(1), Null])");
  EXPECT_EQ(St({{"a", Value::i64(1)}}).debug(), "Struct([(\"a\", I64(1))])");
}

TEST(ValueTest, JsonForm) {
  // A non-finite float has no JSON number, so it becomes null.
  EXPECT_EQ(to_json(Value::f64(INFINITY)).dump(), "null");
  EXPECT_EQ(to_json(Value::i64(-3)).dump(), "-3");
  EXPECT_EQ(to_json(Value::u64(std::numeric_limits<uint64_t>::max())).dump(), "18446744073709551615");
  // The key "b" appears twice; the later list replaces the integer in the output.
  auto s = St({{"b", Value::i64(1)}, {"a", S("x")}, {"b", L({Value::f64(2.5), Value()})}});
  EXPECT_EQ(to_json(s).dump(), "{\"a\":\"x\",\"b\":[2.5,null]}");
}

// Equal data pointers and list addresses show that copies share one buffer instead of duplicating
// it.
TEST(ValueTest, CopiesShareBuffers) {
  Value a = S("shared text");
  Value b = a;
  EXPECT_EQ(a.as_str().data(), b.as_str().data());
  Value list = L({a, b});
  StateValue slot(list);
  StateValue copy = slot;
  EXPECT_EQ(&copy.value().as_list(), &slot.value().as_list());
  // The moved-from value is left null, and assigning from moved makes a share the buffer again.
  Value moved = std::move(a);
  EXPECT_TRUE(a.is_null());
  EXPECT_EQ(moved.as_str(), "shared text");
  a = moved;
  a = a;  // self-assignment keeps the value
  EXPECT_EQ(a.as_str(), "shared text");
}

// try_map_column consumes the tree and calls the mapper on each column in operand order:
// condition, alias target, then scalar operands. The result has the same shape over the mapped
// type.
TEST(ExprTest, MapColumnsInOperandOrder) {
  using E = Expr<ColumnRef>;
  auto col = [](const char* f) { return E::column(ColumnRef{ColumnRef::Kind::Edge, f}); };
  E tree = E::ternary(col("p"), E::alias("x", col("t")), E::scalar(ScalarOp::Plus, {col("f"), E::literal(S("s"))}));
  // The copy is taken before tree is moved from, so the failure case below starts from an intact
  // tree.
  E copy = tree;  // deep copy
  std::vector<std::string> seen;
  auto mapped = std::move(tree).try_map_column([&](ColumnRef&& c) -> Result<std::string> {
    seen.push_back(c.field);
    return c.field + "!";
  });
  ASSERT_TRUE(mapped);
  EXPECT_EQ(seen, (std::vector<std::string>{"p", "t", "f"}));
  EXPECT_EQ(mapped->kind(), Expr<std::string>::Kind::Ternary);

  // the first failure in operand order is returned; the copy is untouched
  auto failed = std::move(copy).try_map_column([&](ColumnRef&& c) -> Result<int> {
    // Both p and f fail, but p comes first in operand order, so only "bad p" is reported.
    if (c.field == "p" || c.field == "f") return fail("bad " + c.field);
    return 1;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "bad p");

  int calls = 0;
  // A tree holding only literals never calls the mapper and still succeeds.
  auto no_columns = E::scalar(ScalarOp::Not, {E::literal(Value::boolean(true))});
  auto r = std::move(no_columns).try_map_column([&](ColumnRef&&) -> Result<int> {
    ++calls;
    return 0;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tarnwick::dsl
