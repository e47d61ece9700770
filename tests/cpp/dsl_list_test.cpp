/*
 * Tests the DSL's list operators by building a ListOp (a kind plus option flags), applying it to
 * operand values, and comparing the debug text of the result, or of its error, with an expected
 * string. Most tests are tables of Case rows run through run_cases. The randomized tests instead
 * check sorting against std::stable_sort, median against std::sort, and the hashed set operations
 * against the pairwise ones. The last group builds BoundExpr trees and runs them through
 * eval_list_with_exprs, where pl.element() is bound to each list element in turn.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "dsl/eval.h"
#include "dsl/expr.h"
#include "dsl/ops/list.h"
#include "dsl/value.h"

namespace tarnwick::dsl {
namespace {

using K = ListOp::Kind;

// A default-constructed Value serves as null everywhere below; the evaluator tests see its debug
// text as "Null".
const Value N;
// One-letter builders keep the case tables short. The kind they pick matters, because debug text
// prints it, so I(3) and U(3) give different expected strings.
Value B(bool b) { return Value::boolean(b); }
Value I(int64_t n) { return Value::i64(n); }
Value U(uint64_t n) { return Value::u64(n); }
Value F(double x) { return Value::f64(x); }
Value S(const char* s) { return Value::str(s); }
Value L(ValueList items) { return Value::list(std::move(items)); }

// The ListOp is value-initialized, so every flag keeps its default and only the kind is set. Cases
// rely on those defaults: Contains treats nulls as equal, Any/All/Join ignore nulls, and Explode
// has both of its flags on.
ListOp op(K kind) {
  ListOp o{};
  o.kind = kind;
  return o;
}
// Set operations share one Kind and are told apart by the set_op field.
ListOp set_op(SetOp kind) {
  ListOp o = op(K::SetOperation);
  o.set_op = kind;
  return o;
}

// These extremes probe index and length arithmetic: results must saturate or report the adjusted
// index, never wrap around.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// The debug form shows kinds as well as values, so U64(3) and I64(3) differ
// and so do the kinds inside lists.
std::string show(const Result<Value>& r) { return r ? r->debug() : "error: " + r.error().to_string(); }

// A direct call for the loop-driven tests, which build their operands at run time rather than in a
// Case table.
Result<Value> apply(const ListOp& o, ValueList operands) { return eval_list_op(o, operands); }

// One table row. The name is streamed into the failure message so that a failing row can be
// identified.
struct Case {
  const char* name;
  ListOp op;
  ValueList operands;
  std::variant<Value, const char*> expected;  // a value, or the exact error
};

// Renders the expectation exactly as show renders an actual result, so success and error both
// compare as a single string.
std::string expected_text(const Case& c) {
  if (auto* v = std::get_if<Value>(&c.expected)) return v->debug();
  return std::string("error: ") + std::get<const char*>(c.expected);
}

// Uses EXPECT rather than ASSERT so every row runs even after an earlier row fails.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(show(eval_list_op(c.op, c.operands)), expected_text(c)) << c.name;
  }
}

// Builds I64 values 0..n-1, so the items of a slice can be read straight from the expected list.
ValueList range(int n) {
  ValueList out;
  for (int i = 0; i < n; ++i) out.push_back(I(i));
  return out;
}

// A null list operand short-circuits before any other operand is read. That is why Get with no
// index still gives null, and why Slice with string bounds gives null instead of "expected
// integer". Missing operands are reported by their position. Eval and Filter need expression
// arguments, so calling them through eval_list_op fails whatever the operands are.
TEST(ListOpTest, OperandHandling) {
  run_cases({
      {"null list gives null", op(K::Length), {N}, N},
      {"null list skips later operands", op(K::Get), {N}, N},
      {"null list before a bad operand", op(K::Slice), {N, S("x"), S("y")}, N},
      {"non-list", op(K::Length), {I(5)}, "expected list, got I64(5)"},
      {"no list", op(K::Sum), {}, "missing list op argument 0"},
      {"no second operand", op(K::Contains), {L({})}, "missing list op argument 1"},
      {"no third operand", op(K::Slice), {L({}), I(0)}, "missing list op argument 2"},
      {"null integer", op(K::Shift), {L({}), N}, "expected integer"},
      {"float integer", op(K::Shift), {L({}), F(1.0)}, "expected integer"},
      {"needs expressions: eval", op(K::Eval), {L({})}, "list op requires expression context"},
      {"needs expressions: filter", op(K::Filter), {}, "list op requires expression context"},
  });
}

// Concat flattens only list operands, and only one level deep. Other operands, null among them,
// become single items, so a lone null yields [null] rather than null.
TEST(ListOpTest, ConcatLengthReverseDropNulls) {
  run_cases({
      {"concat flattens lists only", op(K::Concat), {L({I(1), I(2)}), I(3), N}, L({I(1), I(2), I(3), N})},
      {"concat keeps nested lists", op(K::Concat), {L({L({I(1)})}), L({})}, L({L({I(1)})})},
      {"concat of nothing", op(K::Concat), {}, L({})},
      {"concat of null", op(K::Concat), {N}, L({N})},
      {"length counts nulls", op(K::Length), {L({N, I(1)})}, U(2)},
      {"reverse", op(K::Reverse), {L({I(1), N, S("a")})}, L({S("a"), N, I(1)})},
      {"drop nulls", op(K::DropNulls), {L({N, I(1), N, F(2)})}, L({I(1), F(2)})},
  });
}

// Matching is by value across numeric kinds, so F(2.0) finds U(2). With nulls_equal off, a null
// item makes the answer null instead of true or false. CountMatches with U(1) counts both I(1) and
// F(1.0), giving 2.
TEST(ListOpTest, ContainsAndCountMatches) {
  ListOp strict = op(K::Contains);
  strict.nulls_equal = false;
  run_cases({
      {"numbers across kinds", op(K::Contains), {L({I(1), U(2)}), F(2.0)}, B(true)},
      {"absent", op(K::Contains), {L({I(1), N}), I(3)}, B(false)},
      {"empty", op(K::Contains), {L({}), I(1)}, B(false)},
      {"null item finds a null", op(K::Contains), {L({I(1), N}), N}, B(true)},
      {"null item without a null", op(K::Contains), {L({I(1)}), N}, B(false)},
      {"null item, nulls unequal", strict, {L({N}), N}, N},
      {"nested list item", op(K::Contains), {L({L({I(1)})}), L({F(1.0)})}, B(true)},
      {"count across kinds", op(K::CountMatches), {L({I(1), F(1.0), I(2), N}), U(1)}, U(2)},
      {"count nulls", op(K::CountMatches), {L({I(1), N, N}), N}, U(2)},
  });
}

// Negative indexes count from the end: -1 + 3 = 2 selects I(30). Errors print the index after that
// adjustment, so -5 prints as -2 and kI64Min + 3 prints as -9223372036854775805. null_if_missing
// turns out-of-range indexes into null, but a null index is still an error.
TEST(ListOpTest, GetIndexes) {
  ListOp lenient = op(K::Get);
  lenient.null_if_missing = true;
  Value xs = L({I(10), I(20), I(30)});
  run_cases({
      {"first", op(K::Get), {xs, U(0)}, I(10)},
      {"from the end", op(K::Get), {xs, I(-1)}, I(30)},
      {"past the end", op(K::Get), {xs, I(3)}, "list index 3 is out of bounds for length 3"},
      {"before the start", op(K::Get), {xs, I(-5)}, "list index -2 is out of bounds for length 3"},
      {"largest unsigned", op(K::Get), {xs, U(kU64Max)}, "list index 18446744073709551615 is out of bounds for length 3"},
      {"smallest signed", op(K::Get), {xs, I(kI64Min)}, "list index -9223372036854775805 is out of bounds for length 3"},
      {"empty list", op(K::Get), {L({}), I(0)}, "list index 0 is out of bounds for length 0"},
      {"lenient past the end", lenient, {xs, I(3)}, N},
      {"lenient before the start", lenient, {xs, I(-5)}, N},
      {"null index", lenient, {xs, N}, "expected integer"},
  });
}

// A negative offset counts from the end: -2 + 5 = 3, giving [3, 4]. An offset still before the
// start clamps to 0 (-10 + 5 = -5 becomes 0). Lengths past the end are cut short, and huge values
// saturate instead of overflowing. With to_end set, a null length means "to the end of the list".
TEST(ListOpTest, SliceSaturates) {
  Value xs = L(range(5));
  ListOp to_end = op(K::Slice);
  to_end.to_end = true;
  run_cases({
      {"negative offset", op(K::Slice), {xs, I(-2), I(10)}, L({I(3), I(4)})},
      {"negative length", op(K::Slice), {xs, I(1), I(-1)}, L({})},
      {"offset before the start", op(K::Slice), {xs, I(-10), I(2)}, L({I(0), I(1)})},
      {"offset past the end", op(K::Slice), {xs, I(10), I(1)}, L({})},
      {"middle", op(K::Slice), {xs, U(1), U(2)}, L({I(1), I(2)})},
      {"huge length", op(K::Slice), {xs, I(1), U(kU64Max)}, L({I(1), I(2), I(3), I(4)})},
      {"huge offset and length", op(K::Slice), {xs, U(kU64Max), U(kU64Max)}, L({})},
      {"null length without to_end", op(K::Slice), {xs, I(1), N}, "expected integer"},
      {"to the end", to_end, {xs, I(2), N}, L({I(2), I(3), I(4)})},
      {"to the end from a negative offset", to_end, {xs, I(-2), N}, L({I(3), I(4)})},
      {"to the end past the end", to_end, {xs, I(9), N}, L({})},
      {"smallest offset", op(K::Slice), {xs, I(kI64Min), I(1)}, L({I(0)})},
  });
}

// Nulls go first by default, whatever the direction. Ties between equal numbers of different kinds
// keep their input order. Two non-null values that cannot be compared are an error even with nulls
// between them, but a single non-null value is never compared, so a lone NaN or a lone list sorts
// without error.
TEST(ListOpTest, Sort) {
  ListOp desc = op(K::Sort), last = op(K::Sort), both = op(K::Sort);
  desc.descending = true;
  last.nulls_last = true;
  both.descending = both.nulls_last = true;
  Value xs = L({I(3), N, I(1)});
  run_cases({
      {"nulls first", op(K::Sort), {xs}, L({N, I(1), I(3)})},
      {"descending keeps nulls first", desc, {xs}, L({N, I(3), I(1)})},
      {"nulls last", last, {xs}, L({I(1), I(3), N})},
      {"descending, nulls last", both, {xs}, L({I(3), I(1), N})},
      {"strings", op(K::Sort), {L({S("b"), S("ab"), S("a")})}, L({S("a"), S("ab"), S("b")})},
      {"equal numbers keep their order", op(K::Sort), {L({F(1), I(0), U(1), I(1)})}, L({I(0), F(1), U(1), I(1)})},
      {"equal numbers keep their order descending", desc, {L({F(1), I(2), U(1), I(1)})},
       L({I(2), F(1), U(1), I(1)})},
      {"mixed kinds", op(K::Sort), {L({I(1), S("a")})}, "cannot compare values"},
      {"mixed kinds after nulls", op(K::Sort), {L({N, S("a"), N, I(1)})}, "cannot compare values"},
      {"nan among numbers", op(K::Sort), {L({I(1), F(NAN)})}, "cannot compare values"},
      {"lone nan", op(K::Sort), {L({N, F(NAN)})}, L({N, F(NAN)})},
      {"lists", op(K::Sort), {L({L({}), L({})})}, "cannot compare values"},
      {"lone list", op(K::Sort), {L({L({I(2)})})}, L({L({I(2)})})},
  });
}

// Short lists take the insertion sort, long ones the merge sort: both must
// be stable, with the null placement independent of the direction.
TEST(ListOpTest, SortIsStableOnBothSides) {
  // A fixed seed makes each run draw the same lists, so failures reproduce.
  std::mt19937 rng(7);
  // Several lengths, from 5 to 100, with every combination of direction and null placement.
  for (size_t n : {5u, 20u, 21u, 22u, 100u}) {
    for (bool descending : {false, true}) {
      for (bool nulls_last : {false, true}) {
        ValueList items;
        for (size_t i = 0; i < n; ++i) {
          // k runs 0..4. The value 4 becomes null and the rest become numbers whose kind depends
          // on i % 3, so equal values that get reordered show up in the debug text.
          int k = static_cast<int>(rng() % 5);
          // The kind records the input position among equal values.
          items.push_back(k == 4 ? N : i % 3 == 0 ? I(k) : i % 3 == 1 ? U(k) : F(k));
        }
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        // Nulls rank at minus or plus infinity, so they land at the chosen end in either
        // direction. Negating values for descending lets an ascending stable sort stand in for a
        // stable descending sort, in which equal values keep input order rather than reversing.
        auto rank = [&](size_t i) {
          double null_rank = nulls_last ? INFINITY : -INFINITY;
          if (items[i].is_null()) return null_rank;
          return descending ? -items[i].to_f64() : items[i].to_f64();
        };
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank(a) < rank(b); });
        ValueList expected;
        for (size_t i : order) expected.push_back(items[i]);
        ListOp sort = op(K::Sort);
        sort.descending = descending;
        sort.nulls_last = nulls_last;
        // The whole list is compared, so both order and kinds must match.
        EXPECT_EQ(show(apply(sort, {L(items)})), L(expected).debug())
            << n << " descending=" << descending << " nulls_last=" << nulls_last;
      }
    }
  }
}

// The first occurrence is kept, and numbers are equal across kinds. NaN equals nothing, so both
// NaNs stay. -0.0 equals 0.0 and I(0). Bools never equal integers. NUnique of [1, 1, null, null,
// NaN, NaN] counts 1, null and two NaNs, giving 4.
TEST(ListOpTest, Unique) {
  run_cases({
      {"numbers across kinds, first kept", op(K::Unique), {L({I(1), F(1.0), U(1), I(2)})}, L({I(1), I(2)})},
      {"nan never equal", op(K::Unique), {L({F(NAN), F(NAN)})}, L({F(NAN), F(NAN)})},
      {"signed zeros", op(K::Unique), {L({F(-0.0), F(0.0), I(0)})}, L({F(-0.0)})},
      {"nulls and strings", op(K::Unique), {L({N, S("a"), N, S("a"), S("b")})}, L({N, S("a"), S("b")})},
      {"bools", op(K::Unique), {L({B(true), B(false), B(true), I(1)})}, L({B(true), B(false), I(1)})},
      {"lists compared by value", op(K::Unique), {L({L({I(1)}), L({F(1.0)}), I(1), L({})})},
       L({L({I(1)}), I(1), L({})})},
      {"n unique", op(K::NUnique), {L({I(1), I(1), N, N, F(NAN), F(NAN)})}, U(4)},
  });
}

// Integers beyond 2^53 are told apart by every operator that compares:
// through doubles, 2^53 and 2^53 + 1 would be one value.
TEST(ListOpTest, WideIntegersStayDistinct) {
  // a and b are 2^53 and 2^53 + 1 as I64, and c and d are 2^63 and 2^63 + 1 as U64. A double
  // cannot tell either pair apart.
  constexpr int64_t k53 = int64_t{1} << 53;
  constexpr uint64_t k63 = uint64_t{1} << 63;
  // The median of [d, c, b] sorts to [b, c, d] and so picks c. Count matches for b finds b, b and
  // U(2^53 + 1), giving 3.
  const Value a = I(k53), b = I(k53 + 1), c = U(k63), d = U(k63 + 1);
  ListOp descending = op(K::Sort);
  descending.descending = true;
  run_cases({
      {"max", op(K::Max), {L({a, b})}, b},
      {"min", op(K::Min), {L({d, c})}, c},
      {"arg max", op(K::ArgMax), {L({c, d, c})}, U(1)},
      {"arg min", op(K::ArgMin), {L({b, a})}, U(1)},
      {"sort", op(K::Sort), {L({d, b, c, a})}, L({a, b, c, d})},
      {"sort descending", descending, {L({a, c, b, d})}, L({d, c, b, a})},
      {"median", op(K::Median), {L({d, c, b})}, c},
      {"unique", op(K::Unique), {L({a, b, a, U(k53 + 1), c, d})}, L({a, b, c, d})},
      {"n unique", op(K::NUnique), {L({c, d, I(-1), U(kU64Max)})}, U(4)},
      {"contains", op(K::Contains), {L({a, c}), b}, B(false)},
      {"contains across kinds", op(K::Contains), {L({a, c}), U(k53)}, B(true)},
      {"count matches", op(K::CountMatches), {L({a, b, b, U(k53 + 1)}), b}, U(3)},
      {"union", set_op(SetOp::Union), {L({a, c}), L({b, d, a})}, L({a, c, b, d})},
      {"intersection", set_op(SetOp::Intersection), {L({a, b, c}), L({d, b})}, L({b})},
      {"difference", set_op(SetOp::Difference), {L({a, b, c}), L({b})}, L({a, c})},
      {"negative wide integers", op(K::Unique), {L({I(-k53 - 1), I(-k53 - 2), I(-k53 - 1)})},
       L({I(-k53 - 1), I(-k53 - 2)})},
      {"same bits, other sign", op(K::Unique), {L({I(-k53 - 1), U(static_cast<uint64_t>(-k53 - 1))})},
       L({I(-k53 - 1), U(static_cast<uint64_t>(-k53 - 1))})},
  });
}

// A float equals the wide integers that round to it (integer against float
// goes through the float), while those integers differ among themselves.
// Deduplication then keeps what is not equal to an earlier kept element, and
// sorting and extremes rank integer against float by exact value, so that
// their order stays consistent.
TEST(ListOpTest, WideIntegersBesideFloats) {
  // f is 2^53 as a double. 2^53 + 1 rounds to it, so f equals both I(k53) and I(k53 + 1).
  constexpr int64_t k53 = int64_t{1} << 53;
  const Value f = F(9007199254740992.0);
  // In "unique", I(k53 + 1) is kept and f is dropped as equal to it. I(k53) differs from I(k53 +
  // 1) and is kept, and the second I(k53 + 1) repeats. In "sort", f and I(k53) tie exactly and
  // keep their input order.
  run_cases({
      {"unique", op(K::Unique), {L({I(k53 + 1), f, I(k53), I(k53 + 1)})}, L({I(k53 + 1), I(k53)})},
      // each side is reduced to its unique elements first: I(2^53) goes with the float
      {"union", set_op(SetOp::Union), {L({I(k53 + 1)}), L({f, I(k53)})}, L({I(k53 + 1)})},
      {"union, other order", set_op(SetOp::Union), {L({I(k53 + 1)}), L({I(k53), f})}, L({I(k53 + 1), I(k53)})},
      {"intersection", set_op(SetOp::Intersection), {L({I(k53 + 1), I(k53 + 2)}), L({f})}, L({I(k53 + 1)})},
      {"sort", op(K::Sort), {L({I(k53 + 1), f, I(k53 - 1), I(k53)})}, L({I(k53 - 1), f, I(k53), I(k53 + 1)})},
      {"max", op(K::Max), {L({f, I(k53 + 1), I(k53)})}, I(k53 + 1)},
      {"min", op(K::Min), {L({I(k53 + 1), f, F(9007199254740994.0)})}, f},
      {"exact below a fractional float", op(K::Max), {L({I(-3), F(-2.5)})}, F(-2.5)},
      {"huge floats", op(K::Sort), {L({F(1e300), U(kU64Max), F(-1e300), I(kI64Min)})},
       L({F(-1e300), I(kI64Min), U(kU64Max), F(1e300)})},
  });
}

// Integer sums are kept exact beyond 64 bits. The kind of the result follows the sign:
// non-negative sums give U64 and negative ones give I64. kU64Max + 2 = 2^64 + 1 keeps its low 64
// bits, giving 1. Integers summed before the first float are converted once, exactly: 2 × (2^64 −
// 1) = 36893488147419103230. Integers after a float are added as floats.
TEST(ListOpTest, Sum) {
  run_cases({
      {"empty", op(K::Sum), {L({})}, U(0)},
      {"all null", op(K::Sum), {L({N, N})}, U(0)},
      {"negative", op(K::Sum), {L({I(-1)})}, I(-1)},
      {"positive signed", op(K::Sum), {L({I(1), I(2)})}, U(3)},
      {"sign decides the kind", op(K::Sum), {L({I(-5), U(3)})}, I(-2)},
      {"exact past 64 bits", op(K::Sum), {L({U(kU64Max), U(1), I(-1)})}, U(kU64Max)},
      {"wraps to the low 64 bits", op(K::Sum), {L({U(kU64Max), U(2)})}, U(1)},
      {"floats", op(K::Sum), {L({I(1), F(2.5), I(1)})}, F(4.5)},
      {"integers before the first float stay exact", op(K::Sum), {L({U(kU64Max), U(kU64Max), F(0)})},
       F(36893488147419103230.0)},
      {"integers after a float join the float total", op(K::Sum), {L({I(-3), F(0.5), I(2)})}, F(-0.5)},
      {"string", op(K::Sum), {L({S("a")})}, "list sum expected numbers"},
      {"bool after a float", op(K::Sum), {L({F(1), B(true)})}, "list sum expected numbers"},
  });
}

// Min and Max skip values that do not compare with the current best, and the earliest wins a tie.
// Arg positions count nulls, so in [3, null, 1] the minimum is at index 2. A leading NaN stays
// best because no later value compares as greater.
TEST(ListOpTest, MinMaxAndPositions) {
  run_cases({
      {"min skips what does not compare", op(K::Min), {L({I(2), S("x"), I(1)})}, I(1)},
      {"max earliest wins", op(K::Max), {L({I(5), F(5.0)})}, I(5)},
      {"arg max earliest wins", op(K::ArgMax), {L({N, I(5), I(5)})}, U(1)},
      {"arg min counts nulls", op(K::ArgMin), {L({I(3), N, I(1)})}, U(2)},
      {"max strings", op(K::Max), {L({S("a"), S("b"), S("ab")})}, S("b")},
      {"all null", op(K::Min), {L({N})}, N},
      {"empty", op(K::ArgMax), {L({})}, N},
      {"a leading nan stays best", op(K::Max), {L({F(NAN), I(1)})}, F(NAN)},
  });
}

// The mean skips nulls: (1 + 2) / 2 = 1.5. An odd median returns the middle element itself, kind
// included. An even median averages the two middle values as a float: [5, 1, 9, 3, 7, 2] sorts to
// 1, 2, 3, 5, 7, 9, and (3 + 5) / 2 = 4.0. An even-length list of strings has no average and
// fails.
TEST(ListOpTest, MeanAndMedian) {
  run_cases({
      {"mean skips nulls", op(K::Mean), {L({I(1), N, U(2)})}, F(1.5)},
      {"mean of nothing", op(K::Mean), {L({N})}, N},
      {"mean of a string", op(K::Mean), {L({I(1), S("a")})}, "list mean expected numbers"},
      {"odd median keeps its kind", op(K::Median), {L({I(3), I(1), I(2)})}, I(2)},
      {"even median", op(K::Median), {L({I(1), I(2), I(3), I(4)})}, F(2.5)},
      {"even median, unsorted", op(K::Median), {L({I(5), I(1), I(9), N, I(3), I(7), I(2)})}, F(4.0)},
      {"even median with ties", op(K::Median), {L({I(1), I(9), I(1), I(1)})}, F(1.0)},
      {"string median", op(K::Median), {L({S("b"), S("a"), S("c")})}, S("b")},
      {"even string median", op(K::Median), {L({S("a"), S("b")})}, "list median expected numbers"},
      {"mixed kinds", op(K::Median), {L({I(1), S("a"), I(2)})}, "cannot compare values"},
      {"nulls only", op(K::Median), {L({N})}, N},
  });
}

// The selection must agree with a full sort on any list.
TEST(ListOpTest, MedianMatchesSortedMiddle) {
  // 200 random lists of 1 to 30 small integers, with many repeats to exercise ties.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    ValueList items;
    size_t n = 1 + rng() % 30;
    for (size_t i = 0; i < n; ++i) items.push_back(I(static_cast<int64_t>(rng() % 10)));
    std::vector<int64_t> sorted;
    for (const auto& v : items) sorted.push_back(v.as_i64());
    std::sort(sorted.begin(), sorted.end());
    // The expected median mirrors the kind rule: odd lengths keep the I64 middle, and even lengths
    // average the two middles as an F64.
    Value expected = n % 2 ? I(sorted[n / 2]) : F((sorted[n / 2 - 1] + sorted[n / 2]) * 0.5);
    EXPECT_EQ(show(apply(op(K::Median), {L(items)})), expected.debug()) << L(items).debug();
  }
}

// Nulls are ignored by default. With ignore_nulls off, a null makes the answer null unless a
// decisive element also appears. Evaluation stops at the first decisive element, so a non-bool
// after it is never checked. Empty lists give false for Any and true for All.
TEST(ListOpTest, AnyAll) {
  ListOp any_strict = op(K::Any), all_strict = op(K::All);
  any_strict.ignore_nulls = all_strict.ignore_nulls = false;
  run_cases({
      {"any ignoring nulls", op(K::Any), {L({N, B(false)})}, B(false)},
      {"any with a null", any_strict, {L({N, B(false)})}, N},
      {"any decided despite a null", any_strict, {L({N, B(true)})}, B(true)},
      {"any of nothing", op(K::Any), {L({})}, B(false)},
      {"all of nothing", op(K::All), {L({})}, B(true)},
      {"all with a null", all_strict, {L({B(true), N})}, N},
      {"all without a null", all_strict, {L({B(true)})}, B(true)},
      {"stops at the decisive element", op(K::Any), {L({B(true), I(5)})}, B(true)},
      {"all stops at false", op(K::All), {L({B(false), I(5)})}, B(false)},
      {"any non-bool", op(K::Any), {L({I(5), B(true)})}, "list any expected booleans, got I64(5)"},
      {"all non-bool", op(K::All), {L({B(true), S("x")})}, "list all expected booleans, got Str(\"x\")"},
      {"null list", op(K::All), {N}, N},
  });
}

// Nulls are skipped by default. With ignore_nulls off, a null element makes the whole result null,
// and a null separator gives null in either mode. Empty strings still get separators around them.
TEST(ListOpTest, Join) {
  ListOp strict = op(K::Join);
  strict.ignore_nulls = false;
  run_cases({
      {"skips nulls", op(K::Join), {L({S("a"), N, S("b")}), S("-")}, S("a-b")},
      {"null element", strict, {L({S("a"), N, S("b")}), S("-")}, N},
      {"null separator", op(K::Join), {L({S("a")}), N}, N},
      {"empty", op(K::Join), {L({}), S("-")}, S("")},
      {"long separator", op(K::Join), {L({S("a"), S(""), S("b")}), S(", ")}, S("a, , b")},
      {"non-string element", op(K::Join), {L({S("a"), I(1)}), S("-")}, "list join expected strings, got I64(1)"},
      {"non-string separator", op(K::Join), {L({}), I(1)}, "list join separator must be a string, got I64(1)"},
  });
}

// A positive shift moves items right and fills the gap with nulls; a negative shift moves them
// left. Shifts of any size saturate, so the extremes give all nulls. GatherEvery takes a step and
// a start: a negative start clamps to 0, and a step that overshoots still takes the item at the
// start.
TEST(ListOpTest, ShiftAndGatherEvery) {
  Value xs = L({I(1), I(2), I(3)});
  Value ys = L(range(5));
  run_cases({
      {"shift right", op(K::Shift), {xs, I(1)}, L({N, I(1), I(2)})},
      {"shift left", op(K::Shift), {xs, I(-1)}, L({I(2), I(3), N})},
      {"shift by nothing", op(K::Shift), {xs, U(0)}, xs},
      {"shift out", op(K::Shift), {xs, U(kU64Max)}, L({N, N, N})},
      {"shift out left", op(K::Shift), {xs, I(kI64Min)}, L({N, N, N})},
      {"gather", op(K::GatherEvery), {ys, I(2), I(1)}, L({I(1), I(3)})},
      {"negative offset counts as 0", op(K::GatherEvery), {ys, U(2), I(-3)}, L({I(0), I(2), I(4)})},
      {"offset past the end", op(K::GatherEvery), {ys, I(1), I(9)}, L({})},
      {"huge step", op(K::GatherEvery), {ys, U(kU64Max), I(4)}, L({I(4)})},
      {"zero step", op(K::GatherEvery), {ys, I(0), I(0)}, "gather_every step must be positive"},
      {"negative step", op(K::GatherEvery), {ys, I(-1), I(0)}, "gather_every step must be positive"},
  });
}

// Results hold no duplicates and follow first appearance, left list first. So the intersection of
// [1, 2, 2, 3] with [3.0, 2] is [2, 3] in the left list's order. A null second list gives null.
TEST(ListOpTest, SetOperations) {
  Value marker = L({I(1)});
  run_cases({
      {"union", set_op(SetOp::Union), {L({I(1), I(2), I(2)}), L({I(2), I(3)})}, L({I(1), I(2), I(3)})},
      {"intersection", set_op(SetOp::Intersection), {L({I(1), I(2), I(2), I(3)}), L({F(3), I(2)})},
       L({I(2), I(3)})},
      {"difference", set_op(SetOp::Difference), {L({I(3), I(1), I(2), I(1)}), L({U(2)})}, L({I(3), I(1)})},
      {"symmetric difference", set_op(SetOp::SymmetricDifference), {L({I(1), I(2)}), L({I(2), I(3)})},
       L({I(1), I(3)})},
      {"union, slow path", set_op(SetOp::Union), {L({marker, I(2)}), L({I(2), L({F(1)}), I(3)})},
       L({marker, I(2), I(3)})},
      {"symmetric difference, slow path", set_op(SetOp::SymmetricDifference),
       {L({I(1), I(2), F(NAN)}), L({I(2), I(3)})}, L({I(1), F(NAN), I(3)})},
      {"null other", set_op(SetOp::Union), {L({}), N}, N},
      {"non-list other", set_op(SetOp::Union), {L({}), I(1)}, "expected list, got I64(1)"},
      {"missing other", set_op(SetOp::Union), {L({})}, "missing list op argument 1"},
  });
}

// Equal answers from the hashed and the pairwise strategies: the same lists
// plus one list element (which has no key) force the pairwise one, and that
// element is taken out of its answer again.
TEST(ListOpTest, KeyedAndSlowPathsAgree) {
  // Three sets of 300 rounds draw from a fixed seed. The wide flag turns on in the second half to
  // add choices 7 to 9.
  std::mt19937 rng(3);
  const char* words[] = {"a", "b", "", "ab"};
  bool wide = false;
  auto random_list = [&] {
    ValueList out;
    size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) {
      int k = static_cast<int>(rng() % 4);
      switch (rng() % (wide ? 10 : 7)) {
        case 0: out.push_back(N); break;
        case 1: out.push_back(I(k - 1)); break;
        case 2: out.push_back(U(static_cast<uint64_t>(k))); break;
        // Includes -0.0 and 0.0, which must hash as equal to each other and to integer zero.
        case 3: out.push_back(F(k == 0 ? -0.0 : k)); break;
        case 4: out.push_back(S(words[k])); break;
        case 5: out.push_back(B(k % 2)); break;
        case 6: out.push_back(F(k * 0.5)); break;
        // integers around 2^53 and 2^63, and the floats they round to
        case 7: out.push_back(I((int64_t{1} << 53) + k - 1)); break;
        case 8: out.push_back(U((uint64_t{1} << 63) + static_cast<uint64_t>(k % 2))); break;
        default: out.push_back(F(k % 2 ? 9007199254740992.0 : 9223372036854775808.0)); break;
      }
    }
    return out;
  };
  // A list element has no key, so its presence forces the pairwise path. It is compared by value
  // when removed afterwards.
  Value marker = L({S("marker")});
  auto without_marker = [&](const Value& v) {
    ValueList out;
    for (const auto& item : v.as_list()) {
      if (!eq_value(item, marker)) out.push_back(item);
    }
    return L(out).debug();
  };
  for (int round = 0; round < 600; ++round) {
    wide = round >= 300;
    ValueList a = random_list(), b = random_list();
    // Checks unique directly against unique_slow, with no marker needed.
    EXPECT_EQ(L(unique(a)).debug(), L(unique_slow(a)).debug()) << L(a).debug();
    ValueList a_slow = a, b_slow = b;
    // The marker goes in at a random position, the end included, first on one side and then on the
    // other.
    a_slow.insert(a_slow.begin() + static_cast<ptrdiff_t>(rng() % (a.size() + 1)), marker);
    b_slow.insert(b_slow.begin() + static_cast<ptrdiff_t>(rng() % (b.size() + 1)), marker);
    for (SetOp kind : {SetOp::Union, SetOp::Intersection, SetOp::Difference, SetOp::SymmetricDifference}) {
      auto keyed = apply(set_op(kind), {L(a), L(b)});
      ASSERT_TRUE(keyed);
      for (auto [x, y] : {std::pair{a_slow, b}, std::pair{a, b_slow}}) {
        auto slow = apply(set_op(kind), {L(x), L(y)});
        ASSERT_TRUE(slow);
        // With the marker filtered out, the pairwise answer must match the keyed one item for
        // item, order and kinds included.
        EXPECT_EQ(without_marker(*slow), keyed->debug())
            << static_cast<int>(kind) << " " << L(x).debug() << " " << L(y).debug();
      }
    }
  }
}

// With both defaults on, an empty list becomes one null, a null item stays null, and a non-list
// item passes through. The whole empty input likewise gives [null]. Only one level is unpacked.
// ToStruct fills the names in order, pads missing fields with null and drops surplus items.
TEST(ListOpTest, ExplodeAndToStruct) {
  ListOp plain = op(K::Explode), keep_empty = op(K::Explode);
  plain.empty_as_null = plain.keep_nulls = false;
  keep_empty.keep_nulls = false;
  Value xs = L({L({I(1), I(2)}), L({}), N, I(3)});
  ListOp to_struct = op(K::ToStruct);
  to_struct.names = {"a", "b"};
  run_cases({
      {"both flags", op(K::Explode), {xs}, L({I(1), I(2), N, N, I(3)})},
      {"no flags", plain, {xs}, L({I(1), I(2), I(3)})},
      {"empty as null only", keep_empty, {xs}, L({I(1), I(2), N, I(3)})},
      {"empty input", op(K::Explode), {L({})}, L({N})},
      {"empty input, no flags", plain, {L({})}, L({})},
      {"nothing left", keep_empty, {L({N})}, L({N})},
      {"one level only", op(K::Explode), {L({L({L({I(1)})})})}, L({L({I(1)})})},
      {"struct padded with nulls", to_struct, {L({I(1)})}, Value::structure({{"a", I(1)}, {"b", N}})},
      {"struct ignores surplus", to_struct, {L({I(1), S("x"), I(3)})},
       Value::structure({{"a", I(1)}, {"b", S("x")}})},
  });
}

// ---------------------------------------------------------------------------
// Through the evaluator

BoundExpr lit(Value v) { return BoundExpr::literal(std::move(v)); }
// Stands for the current element of the nearest enclosing Eval or Filter.
BoundExpr elem() { return BoundExpr::element(); }
BoundExpr list_expr(ListOp o, std::vector<BoundExpr> args) { return BoundExpr::list(std::move(o), std::move(args)); }
template <class... A>
std::vector<BoundExpr> exprs(A... a) {
  std::vector<BoundExpr> out;
  (out.push_back(std::move(a)), ...);
  return out;
}

// A fresh EvalCtx binds no element, so a bare elem() at top level fails, as the last test shows.
std::string eval_text(ListOp o, std::vector<BoundExpr> args) {
  EvalCtx ctx;
  return show(eval_list_with_exprs(o, args, ctx));
}

// The expression runs once per element with elem() bound to it. A null list gives null, and a null
// element gives a null length. Exactly two inputs are required. The first element that fails ends
// the evaluation with its error.
TEST(ListExprTest, EvalVisitsEveryElement) {
  Value lists = L({L({I(1), I(2)}), L({}), N});
  EXPECT_EQ(eval_text(op(K::Eval), exprs(lit(lists), list_expr(op(K::Length), exprs(elem())))),
            L({U(2), U(0), N}).debug());
  EXPECT_EQ(eval_text(op(K::Eval), exprs(lit(N), elem())), "Null");
  EXPECT_EQ(eval_text(op(K::Eval), exprs(lit(L({})), elem())), L({}).debug());
  EXPECT_EQ(eval_text(op(K::Eval), exprs(lit(I(5)), elem())), "error: expected list, got I64(5)");
  EXPECT_EQ(eval_text(op(K::Eval), exprs(lit(L({})), elem(), elem())),
            "error: expected 2 list expression inputs, got 3");
  EXPECT_EQ(eval_text(op(K::Filter), exprs(lit(L({})))), "error: expected 2 list expression inputs, got 1");
  // the first failing element ends it
  EXPECT_EQ(eval_text(op(K::Eval), exprs(lit(L({L({}), I(5), S("x")})), list_expr(op(K::Length), exprs(elem())))),
            "error: expected list, got I64(5)");
}

// Only elements whose predicate is exactly true are kept; null and false are dropped, and a
// non-bool is an error. The kept value is the element itself, not the predicate's result.
TEST(ListExprTest, FilterKeepsTrueOnly) {
  EXPECT_EQ(eval_text(op(K::Filter), exprs(lit(L({B(true), N, B(false), B(true)})), elem())),
            L({B(true), B(true)}).debug());
  EXPECT_EQ(eval_text(op(K::Filter), exprs(lit(L({N, N})), elem())), L({}).debug());
  EXPECT_EQ(eval_text(op(K::Filter), exprs(lit(L({I(1)})), elem())),
            "error: expected boolean expression, got I64(1)");
  // predicate over the element, keeping the element itself
  ListOp any = op(K::Any);
  EXPECT_EQ(eval_text(op(K::Filter), exprs(lit(L({L({B(false), B(true)}), L({B(false)}), N})),
                                           list_expr(any, exprs(elem())))),
            L({L({B(false), B(true)})}).debug());
}

// A bare Filter inside an Eval reads the outer element as its list and
// then sees its own elements.
TEST(ListExprTest, NestedElementsRebind) {
  // The inner Filter's first elem() is the outer element, and its second is rebound to that list's
  // own items. So [true, false] keeps [true], and [null] keeps nothing.
  Value lists = L({L({B(true), B(false)}), L({N}), L({})});
  EXPECT_EQ(eval_text(op(K::Eval), exprs(lit(lists), list_expr(op(K::Filter), exprs(elem(), elem())))),
            L({L({B(true)}), L({}), L({})}).debug());
}

// Plain operators evaluate their expression arguments to values first and then behave as in
// eval_list_op. Concat's literal scalars become items.
TEST(ListExprTest, OtherOperatorsEvaluateTheirArgumentsFirst) {
  EXPECT_EQ(eval_text(op(K::Sum), exprs(lit(L({I(1), I(2)})))), "U64(3)");
  EXPECT_EQ(eval_text(op(K::Concat), exprs(lit(I(1)), lit(I(2)), lit(N), lit(L({I(4)})), lit(I(5)))),
            L({I(1), I(2), N, I(4), I(5)}).debug());
  EXPECT_EQ(eval_text(op(K::Concat), {}), L({}).debug());
  EXPECT_EQ(eval_text(op(K::Length), exprs(elem())),
            "error: pl.element() is only valid inside list.eval/list.filter");
}

}  // namespace
}  // namespace tarnwick::dsl
