#include "dsl/ops/list.h"

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "dsl/eval.h"

namespace tarnwick::dsl {

namespace {

using Int = __int128;
using K = ListOp::Kind;

// Below this many elements an insertion sort beats the merge sort.
constexpr size_t kInsertionSortLimit = 21;

// ---------------------------------------------------------------------------
// Operands

Result<const Value*> operand(std::span<const Value> values, size_t i) {
  if (i >= values.size()) return fail(cat("missing list op argument ", i));
  return &values[i];
}

// Argument 0 as a list; a null pointer means the list is Null.
Result<const ValueList*> list_operand(std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* v, operand(values, 0));
  return as_list(*v);
}

// U64, or I64 (negative kept).
Result<Int> int_operand(std::span<const Value> values, size_t i) {
  TW_ASSIGN_OR_RETURN(const Value* v, operand(values, i));
  if (v->is_i64()) return Int{v->as_i64()};
  if (v->is_u64()) return Int{v->as_u64()};
  return fail("expected integer");
}

// As int_operand, a negative value counting as 0.
Result<Int> count_operand(std::span<const Value> values, size_t i) {
  TW_ASSIGN_OR_RETURN(Int n, int_operand(values, i));
  return std::max<Int>(n, 0);
}

// Every value of an integer operand, adjusted or not, lies in
// [-2^63, 2^64), so one of the two 64-bit forms prints it.
std::string int_text(Int n) {
  return n < 0 ? cat(static_cast<int64_t>(n)) : cat(static_cast<uint64_t>(n));
}

// Signed 128-bit integer result with the kind following its sign, as the
// scalar arithmetic does.
Value integer_value(Int n) {
  return n < 0 ? Value::i64(static_cast<int64_t>(n)) : Value::u64(static_cast<uint64_t>(n));
}

Int widen(const Value& v) { return v.is_i64() ? Int{v.as_i64()} : Int{v.as_u64()}; }

// ---------------------------------------------------------------------------
// Keys for hashing elements

// Integers up to 2^53 in magnitude are exact as doubles; beyond, two
// integers can round to one double.
constexpr double kExactLimit = 9007199254740992.0;  // 2^53

bool is_wide_integer(const Value& v) {
  if (v.is_i64()) return v.as_i64() > (int64_t{1} << 53) || v.as_i64() < -(int64_t{1} << 53);
  return v.is_u64() && v.as_u64() > (uint64_t{1} << 53);
}

// Equality of keys is eq_value restricted to the keyable elements: numbers
// by their double value (one key for +0.0 and -0.0), except integers beyond
// 2^53, which eq_value compares exactly and which are keyed by their exact
// value (by sign, then bits); strings by bytes.
//
// eq_value compares such an integer with a float through the float, so an
// integer and a float can be equal while two integers that equal that same
// float are not. No key can follow that; the callers take the element by
// element path when both kinds occur (see KeyedUnique).
struct ScalarKey {
  enum class Tag : uint8_t { Null, Bool, Number, NegativeInteger, PositiveInteger, Str };
  Tag tag = Tag::Null;
  uint64_t bits = 0;
  std::string_view text;  // borrows the element's buffer

  bool operator==(const ScalarKey& o) const { return tag == o.tag && bits == o.bits && text == o.text; }

  template <class H>
  friend H AbslHashValue(H h, const ScalarKey& k) {
    return H::combine(std::move(h), k.tag, k.bits, k.text);
  }
};

using KeySet = absl::flat_hash_set<ScalarKey>;

// NaN, lists and structs have no key.
std::optional<ScalarKey> scalar_key(const Value& v) {
  using VK = Value::Kind;
  switch (v.kind()) {
    case VK::Null: return ScalarKey{};
    case VK::Bool: return ScalarKey{ScalarKey::Tag::Bool, v.as_bool() ? 1u : 0u, {}};
    case VK::I64:
    case VK::U64:
      if (is_wide_integer(v)) {
        auto tag = v.is_i64() && v.as_i64() < 0 ? ScalarKey::Tag::NegativeInteger : ScalarKey::Tag::PositiveInteger;
        return ScalarKey{tag, v.as_u64(), {}};
      }
      [[fallthrough]];
    case VK::F64: {
      double d = v.to_f64();
      if (std::isnan(d)) return std::nullopt;
      if (d == 0) d = 0.0;
      return ScalarKey{ScalarKey::Tag::Number, std::bit_cast<uint64_t>(d), {}};
    }
    case VK::Str: return ScalarKey{ScalarKey::Tag::Str, 0, v.as_str()};
    default: return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Uniqueness

struct KeyedUnique {
  ValueList items;
  KeySet keys;
  // Integers beyond 2^53, and floats of at least that magnitude (the only
  // floats such an integer can round to): keys cannot compare the two.
  bool wide_integers = false;
  bool wide_floats = false;

  bool keys_compare_with(const KeyedUnique& other) const {
    return !(wide_integers && other.wide_floats) && !(wide_floats && other.wide_integers);
  }
};

// Absent as soon as an element has no key, or keys cannot decide equality.
std::optional<KeyedUnique> keyed_unique(const ValueList& items) {
  KeyedUnique out;
  out.keys.reserve(items.size());
  for (const auto& item : items) {
    auto key = scalar_key(item);
    if (!key) return std::nullopt;
    out.wide_integers = out.wide_integers || is_wide_integer(item);
    out.wide_floats = out.wide_floats || (item.is_f64() && std::fabs(item.as_f64()) >= kExactLimit);
    if (out.wide_integers && out.wide_floats) return std::nullopt;
    if (out.keys.insert(*key).second) out.items.push_back(item);
  }
  return out;
}

bool contains_equal(const ValueList& items, const Value& v) {
  return std::any_of(items.begin(), items.end(), [&](const Value& x) { return eq_value(x, v); });
}

bool has_key(const KeySet& keys, const Value& v) {
  auto key = scalar_key(v);
  return key && keys.contains(*key);
}

// ---------------------------------------------------------------------------
// Ordering

// An integer against a double by their exact values; d is not NaN.
std::strong_ordering exact_order(Int i, double d) {
  constexpr double kTwo64 = 18446744073709551616.0;  // 2^64
  constexpr double kMinus63 = -9223372036854775808.0;
  if (d >= kTwo64) return std::strong_ordering::less;
  if (d < kMinus63) return std::strong_ordering::greater;
  const double whole = std::trunc(d);  // in [-2^63, 2^64): exact as Int
  const Int w = static_cast<Int>(whole);
  if (i != w) return i < w ? std::strong_ordering::less : std::strong_ordering::greater;
  const double rest = d - whole;
  return rest > 0 ? std::strong_ordering::less : rest < 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// The order of the operations that sort and take extremes: compare, except
// that an integer and a float are ranked by their exact values. compare
// rounds the integer to a double there, which beyond 2^53 is no order at
// all (2^53 < 2^53 + 1, yet both equal the float 2^53); sorting and
// selecting need a consistent one. Below 2^53 the two agree. Fails exactly
// where compare fails.
Result<std::strong_ordering> list_order(const Value& a, const Value& b) {
  if (a.is_integer() && b.is_f64() && !std::isnan(b.as_f64())) return exact_order(widen(a), b.as_f64());
  if (a.is_f64() && b.is_integer() && !std::isnan(a.as_f64())) return 0 <=> exact_order(widen(b), a.as_f64());
  return compare(a, b);
}

// Nulls first (or last), the rest by list_order, a rejected pair being equal.
struct SortLess {
  bool descending;
  bool nulls_last;

  bool operator()(const Value& a, const Value& b) const {
    if (a.is_null() || b.is_null()) {
      if (a.is_null() && b.is_null()) return false;
      return a.is_null() != nulls_last;
    }
    auto c = list_order(a, b);
    if (!c) return false;
    return descending ? *c > 0 : *c < 0;
  }
};

// Every non-null element after the first non-null one must compare with it;
// this also makes the orderings below strict weak orderings.
template <class Range, class Get>
Status check_comparable(const Range& items, Get get) {
  const Value* first = nullptr;
  for (const auto& item : items) {
    const Value& v = get(item);
    if (v.is_null()) continue;
    if (!first) {
      first = &v;
      continue;
    }
    TW_RETURN_IF_ERROR(list_order(v, *first));
  }
  return ok();
}

template <class T, class Less>
void insertion_sort(std::vector<T>& items, Less less) {
  for (size_t i = 1; i < items.size(); ++i) {
    T x = std::move(items[i]);
    size_t j = i;
    for (; j > 0 && less(x, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
    items[j] = std::move(x);
  }
}

bool ordered_less(const Value* a, const Value* b) {
  auto c = list_order(*a, *b);
  return c && *c < 0;
}

// ---------------------------------------------------------------------------
// Value-level operators. Each receives the list (never Null) and all values.

Value op_length(const ValueList& list) { return Value::u64(list.size()); }

Result<Value> op_contains(const ListOp& op, const ValueList& list, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* item, operand(values, 1));
  if (item->is_null() && !op.nulls_equal) return Value();
  bool found = item->is_null() ? std::any_of(list.begin(), list.end(), [](const Value& v) { return v.is_null(); })
                               : contains_equal(list, *item);
  return Value::boolean(found);
}

Result<Value> op_get(const ListOp& op, const ValueList& list, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(Int index, int_operand(values, 1));
  Int len = static_cast<Int>(list.size());
  if (index < 0) index += len;
  if (index >= 0 && index < len) return list[static_cast<size_t>(index)];
  if (op.null_if_missing) return Value();
  return fail(cat("list index ", int_text(index), " is out of bounds for length ", list.size()));
}

Result<Value> op_slice(const ListOp& op, const ValueList& list, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(Int offset, int_operand(values, 1));
  Int len = static_cast<Int>(list.size());
  Int length = len;
  if (!op.to_end) {
    TW_ASSIGN_OR_RETURN(length, count_operand(values, 2));
  }
  Int start = offset < 0 ? std::max<Int>(0, len + offset) : std::min(offset, len);
  Int end = std::min(len, start + length);
  return Value::list(ValueList(list.begin() + static_cast<ptrdiff_t>(start),
                               list.begin() + static_cast<ptrdiff_t>(end)));
}

Value op_reverse(const ValueList& list) { return Value::list(ValueList(list.rbegin(), list.rend())); }

Result<Value> op_sort(const ListOp& op, const ValueList& list) {
  TW_RETURN_IF_ERROR(check_comparable(list, [](const Value& v) -> const Value& { return v; }));
  ValueList out = list;
  SortLess less{op.descending, op.nulls_last};
  if (out.size() < kInsertionSortLimit) {
    insertion_sort(out, less);
  } else {
    std::stable_sort(out.begin(), out.end(), less);
  }
  return Value::list(std::move(out));
}

Value op_drop_nulls(const ValueList& list) {
  ValueList out;
  out.reserve(list.size());
  for (const auto& v : list) {
    if (!v.is_null()) out.push_back(v);
  }
  return Value::list(std::move(out));
}

Result<Value> op_sum(const ValueList& list) {
  Int exact = 0;
  double floats = 0;
  bool seen_float = false;
  for (const auto& v : list) {
    if (v.is_null()) continue;
    if (!v.is_number()) return fail("list sum expected numbers");
    seen_float = seen_float || v.is_f64();
    if (seen_float) {
      floats += v.to_f64();
    } else {
      exact += widen(v);
    }
  }
  if (seen_float) return Value::f64(static_cast<double>(exact) + floats);
  return integer_value(exact);
}

// Position of the first best non-null element; elements compare rejects are
// passed over.
std::optional<size_t> best_position(const ValueList& list, std::strong_ordering wanted) {
  std::optional<size_t> best;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].is_null()) continue;
    if (!best) {
      best = i;
      continue;
    }
    auto c = list_order(list[i], list[*best]);
    if (c && *c == wanted) best = i;
  }
  return best;
}

Value aggregate_order(const ValueList& list, std::strong_ordering wanted) {
  auto best = best_position(list, wanted);
  return best ? list[*best] : Value();
}

Value aggregate_arg_order(const ValueList& list, std::strong_ordering wanted) {
  auto best = best_position(list, wanted);
  return best ? Value::u64(*best) : Value();
}

Result<Value> op_mean(const ValueList& list) {
  double sum = 0;
  uint64_t count = 0;
  for (const auto& v : list) {
    if (v.is_null()) continue;
    if (!v.is_number()) return fail("list mean expected numbers");
    sum += v.to_f64();
    ++count;
  }
  if (count == 0) return Value();
  return Value::f64(sum / static_cast<double>(count));
}

Result<Value> op_median(const ValueList& list) {
  std::vector<const Value*> items;
  items.reserve(list.size());
  for (const auto& v : list) {
    if (!v.is_null()) items.push_back(&v);
  }
  TW_RETURN_IF_ERROR(check_comparable(items, [](const Value* v) -> const Value& { return *v; }));
  if (items.empty()) return Value();
  size_t mid = items.size() / 2;
  std::nth_element(items.begin(), items.begin() + static_cast<ptrdiff_t>(mid), items.end(), ordered_less);
  const Value* upper = items[mid];
  if (items.size() % 2 == 1) return *upper;
  const Value* lower = *std::max_element(items.begin(), items.begin() + static_cast<ptrdiff_t>(mid), ordered_less);
  if (!lower->is_number() || !upper->is_number()) return fail("list median expected numbers");
  return Value::f64((lower->to_f64() + upper->to_f64()) * 0.5);
}

// Any: Bool(true) decides; All: Bool(false) decides.
Result<Value> aggregate_bool(const ListOp& op, const ValueList& list) {
  bool is_any = op.kind == K::Any;
  bool seen_null = false;
  for (const auto& v : list) {
    if (v.is_null()) {
      seen_null = true;
      continue;
    }
    if (!v.is_bool()) return fail(cat(is_any ? "list any" : "list all", " expected booleans, got ", v.debug()));
    if (v.as_bool() == is_any) return Value::boolean(is_any);
  }
  if (seen_null && !op.ignore_nulls) return Value();
  return Value::boolean(!is_any);
}

Result<Value> op_count_matches(const ValueList& list, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* item, operand(values, 1));
  auto n = std::count_if(list.begin(), list.end(), [&](const Value& v) { return eq_value(v, *item); });
  return Value::u64(static_cast<uint64_t>(n));
}

Result<Value> op_join(const ListOp& op, const ValueList& list, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* sep, operand(values, 1));
  if (sep->is_null()) return Value();
  if (!sep->is_str()) return fail("list join separator must be a string, got " + sep->debug());
  std::string out;
  bool first = true;
  for (const auto& v : list) {
    if (v.is_null()) {
      if (op.ignore_nulls) continue;
      return Value();
    }
    if (!v.is_str()) return fail("list join expected strings, got " + v.debug());
    if (!first) out += sep->as_str();
    out += v.as_str();
    first = false;
  }
  return Value::str(out);
}

Result<Value> op_shift(const ValueList& list, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(Int periods, int_operand(values, 1));
  Int len = static_cast<Int>(list.size());
  ValueList out(list.size());
  for (Int i = 0; i < len; ++i) {
    Int to = i + periods;
    if (to >= 0 && to < len) out[static_cast<size_t>(to)] = list[static_cast<size_t>(i)];
  }
  return Value::list(std::move(out));
}

Result<Value> op_gather_every(const ValueList& list, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(Int step, int_operand(values, 1));
  TW_ASSIGN_OR_RETURN(Int offset, count_operand(values, 2));
  if (step <= 0) return fail("gather_every step must be positive");
  ValueList out;
  for (Int i = offset; i < static_cast<Int>(list.size()); i += step) out.push_back(list[static_cast<size_t>(i)]);
  return Value::list(std::move(out));
}

// Both sides already reduced to their unique elements and keyed.
ValueList set_operation_scalar(SetOp kind, const KeyedUnique& a, const KeyedUnique& b) {
  ValueList out;
  auto keep_if = [&](const KeyedUnique& from, const KeySet& other, bool wanted) {
    for (const auto& v : from.items) {
      if (has_key(other, v) == wanted) out.push_back(v);
    }
  };
  switch (kind) {
    case SetOp::Union:
      out = a.items;
      keep_if(b, a.keys, false);
      break;
    case SetOp::Intersection: keep_if(a, b.keys, true); break;
    case SetOp::Difference: keep_if(a, b.keys, false); break;
    case SetOp::SymmetricDifference:
      keep_if(a, b.keys, false);
      keep_if(b, a.keys, false);
      break;
  }
  return out;
}

ValueList set_operation_slow(SetOp kind, const ValueList& a_in, const ValueList& b_in) {
  ValueList a = unique_slow(a_in);
  ValueList b = unique_slow(b_in);
  ValueList out;
  auto keep_if = [&](const ValueList& from, const ValueList& other, bool wanted) {
    for (const auto& v : from) {
      if (contains_equal(other, v) == wanted) out.push_back(v);
    }
  };
  switch (kind) {
    case SetOp::Union: {
      ValueList both = std::move(a);
      both.insert(both.end(), b.begin(), b.end());
      return unique_slow(both);
    }
    case SetOp::Intersection: keep_if(a, b, true); break;
    case SetOp::Difference: keep_if(a, b, false); break;
    case SetOp::SymmetricDifference:
      keep_if(a, b, false);
      keep_if(b, a, false);
      break;
  }
  return out;
}

Result<Value> op_set_operation(const ListOp& op, const ValueList& a, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const Value* other, operand(values, 1));
  TW_ASSIGN_OR_RETURN(const ValueList* b, as_list(*other));
  if (!b) return Value();
  auto ka = keyed_unique(a);
  std::optional<KeyedUnique> kb;
  if (ka) kb = keyed_unique(*b);
  if (ka && kb && ka->keys_compare_with(*kb)) return Value::list(set_operation_scalar(op.set_op, *ka, *kb));
  return Value::list(set_operation_slow(op.set_op, a, *b));
}

Value op_explode(const ListOp& op, const ValueList& list) {
  ValueList out;
  out.reserve(list.size());
  for (const auto& v : list) {
    if (v.is_list()) {
      const auto& inner = v.as_list();
      if (inner.empty() && op.empty_as_null) out.emplace_back();
      out.insert(out.end(), inner.begin(), inner.end());
    } else if (!v.is_null() || op.keep_nulls) {
      out.push_back(v);
    }
  }
  if (out.empty() && op.empty_as_null) out.emplace_back();
  return Value::list(std::move(out));
}

Value op_to_struct(const ListOp& op, const ValueList& list) {
  FieldList fields;
  fields.reserve(op.names.size());
  for (size_t i = 0; i < op.names.size(); ++i) fields.push_back({op.names[i], i < list.size() ? list[i] : Value()});
  return Value::structure(std::move(fields));
}

Value op_concat(std::span<const Value> values) {
  ValueList out;
  for (const auto& v : values) {
    if (v.is_list()) {
      out.insert(out.end(), v.as_list().begin(), v.as_list().end());
    } else {
      out.push_back(v);
    }
  }
  return Value::list(std::move(out));
}

// Every operator whose argument 0 is a list, that list being present.
Result<Value> eval_on_list(const ListOp& op, const ValueList& list, std::span<const Value> values) {
  using O = std::strong_ordering;
  switch (op.kind) {
    case K::Length: return op_length(list);
    case K::Contains: return op_contains(op, list, values);
    case K::Get: return op_get(op, list, values);
    case K::Slice: return op_slice(op, list, values);
    case K::Reverse: return op_reverse(list);
    case K::Sort: return op_sort(op, list);
    case K::Unique: return Value::list(unique(list));
    case K::DropNulls: return op_drop_nulls(list);
    case K::Sum: return op_sum(list);
    case K::Min: return aggregate_order(list, O::less);
    case K::Max: return aggregate_order(list, O::greater);
    case K::ArgMin: return aggregate_arg_order(list, O::less);
    case K::ArgMax: return aggregate_arg_order(list, O::greater);
    case K::Mean: return op_mean(list);
    case K::Median: return op_median(list);
    case K::Any:
    case K::All: return aggregate_bool(op, list);
    case K::CountMatches: return op_count_matches(list, values);
    case K::NUnique: return Value::u64(unique(list).size());
    case K::Join: return op_join(op, list, values);
    case K::Shift: return op_shift(list, values);
    case K::GatherEvery: return op_gather_every(list, values);
    case K::SetOperation: return op_set_operation(op, list, values);
    case K::Explode: return op_explode(op, list);
    case K::ToStruct: return op_to_struct(op, list);
    case K::Concat:
    case K::Eval:
    case K::Filter: break;
  }
  invariant_failed("list operator without a list operand");
}

// ---------------------------------------------------------------------------
// Per-element operators

Result<Value> eval_per_element(const ListOp& op, std::span<const BoundExpr> args, const EvalCtx& ctx) {
  if (args.size() != 2) return fail(cat("expected 2 list expression inputs, got ", args.size()));
  TW_ASSIGN_OR_RETURN(Value input, eval(args[0], ctx));
  TW_ASSIGN_OR_RETURN(const ValueList* list, as_list(input));
  if (!list) return Value();
  EvalCtx inner = ctx;
  ValueList out;
  out.reserve(list->size());
  for (const auto& element : *list) {
    inner.element = &element;
    TW_ASSIGN_OR_RETURN(Value result, eval(args[1], inner));
    if (op.kind == K::Eval) {
      out.push_back(std::move(result));
      continue;
    }
    TW_ASSIGN_OR_RETURN(bool keep, truthy(result));
    if (keep) out.push_back(element);
  }
  return Value::list(std::move(out));
}

// Operands stay on the stack up to four arguments; only a long Concat allocates.
Result<Value> eval_then_apply(const ListOp& op, std::span<const BoundExpr> args, const EvalCtx& ctx) {
  constexpr size_t kInline = 4;
  std::array<Value, kInline> small;
  std::vector<Value> large;
  std::span<Value> values;
  if (args.size() <= kInline) {
    values = std::span<Value>(small.data(), args.size());
  } else {
    large.resize(args.size());
    values = large;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    TW_ASSIGN_OR_RETURN(values[i], eval(args[i], ctx));
  }
  return eval_list_op(op, values);
}

}  // namespace

ValueList unique_slow(const ValueList& items) {
  ValueList out;
  for (const auto& item : items) {
    if (!contains_equal(out, item)) out.push_back(item);
  }
  return out;
}

ValueList unique(const ValueList& items) {
  auto keyed = keyed_unique(items);
  if (keyed) return std::move(keyed->items);
  return unique_slow(items);
}

Result<Value> eval_list_with_exprs(const ListOp& op, std::span<const BoundExpr> args, const EvalCtx& ctx) {
  if (op.kind == K::Eval || op.kind == K::Filter) return eval_per_element(op, args, ctx);
  return eval_then_apply(op, args, ctx);
}

Result<Value> eval_list_op(const ListOp& op, std::span<const Value> values) {
  if (op.kind == K::Eval || op.kind == K::Filter) return fail("list op requires expression context");
  if (op.kind == K::Concat) return op_concat(values);
  TW_ASSIGN_OR_RETURN(const ValueList* list, list_operand(values));
  if (!list) return Value();
  return eval_on_list(op, *list, values);
}

}  // namespace tarnwick::dsl
