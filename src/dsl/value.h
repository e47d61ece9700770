#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/flat_buffer.h"

namespace tarnwick::dsl {

class Value;
struct Field;
using ValueList = std::vector<Value>;
using FieldList = std::vector<Field>;

namespace detail {
struct StrRep;
struct ListRep;
struct StructRep;
}  // namespace detail

// The one dynamic value of the expression language. 16 bytes: a tag and
// one word. Strings, lists and structs are immutable once built and held
// behind atomically reference-counted buffers, so copying any value is a
// word copy plus at most one counter increment (never an allocation), and
// values may be shared freely between worker threads.
class Value {
 public:
  enum class Kind : uint8_t { Null = 0, Bool, I64, U64, F64, Str, List, Struct };

  Value() noexcept : kind_(Kind::Null), u_(0) {}
  static Value null() { return Value(); }
  static Value boolean(bool b) {
    Value v(Kind::Bool);
    v.u_ = b;  // the whole word, so that the bool byte reads back
    return v;
  }
  static Value i64(int64_t i) {
    Value v(Kind::I64);
    v.i_ = i;
    return v;
  }
  static Value u64(uint64_t u) {
    Value v(Kind::U64);
    v.u_ = u;
    return v;
  }
  static Value f64(double f) {
    Value v(Kind::F64);
    v.f_ = f;
    return v;
  }
  static Value str(std::string_view s);
  static Value list(ValueList items);
  static Value structure(FieldList fields);

  // Scalars copy and assign inline; only shared buffers call out.
  Value(const Value& other) noexcept : kind_(other.kind_), u_(other.u_) {
    if (kind_ >= Kind::Str) retain();
  }
  Value(Value&& other) noexcept : kind_(other.kind_), u_(other.u_) { other.kind_ = Kind::Null; }
  Value& operator=(const Value& other) noexcept {
    if (this != &other) {
      Value copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      if (kind_ >= Kind::Str) release();
      kind_ = other.kind_;
      u_ = other.u_;
      other.kind_ = Kind::Null;
    }
    return *this;
  }
  // Scalars own nothing: keep their destruction inline and free.
  ~Value() {
    if (kind_ >= Kind::Str) release();
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_i64() const { return kind_ == Kind::I64; }
  bool is_u64() const { return kind_ == Kind::U64; }
  bool is_f64() const { return kind_ == Kind::F64; }
  bool is_number() const { return kind_ == Kind::I64 || kind_ == Kind::U64 || kind_ == Kind::F64; }
  bool is_integer() const { return kind_ == Kind::I64 || kind_ == Kind::U64; }
  bool is_str() const { return kind_ == Kind::Str; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_struct() const { return kind_ == Kind::Struct; }

  bool as_bool() const { return b_; }
  int64_t as_i64() const { return i_; }
  uint64_t as_u64() const { return u_; }
  double as_f64() const { return f_; }
  // I64, U64 or F64 as the nearest double.
  double to_f64() const {
    return kind_ == Kind::F64 ? f_ : kind_ == Kind::I64 ? static_cast<double>(i_) : static_cast<double>(u_);
  }
  std::string_view as_str() const;
  const ValueList& as_list() const;
  const FieldList& as_struct() const;

  // Debug rendering used in messages: I64(5), Str("x"), List([...]), ...
  std::string debug() const;

 private:
  explicit Value(Kind k) : kind_(k), u_(0) {}
  void retain() noexcept;
  void release() noexcept;

  Kind kind_;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double f_;
    detail::StrRep* s_;
    detail::ListRep* l_;
    detail::StructRep* st_;
  };
};

static_assert(sizeof(Value) == 16);

struct Field {
  std::string name;
  Value value;
};

// Bool -> its truth; Null -> false; else "expected boolean expression, got {:?}".
Result<bool> truthy(const Value& value);
// Null -> null pointer (no list); List -> its items; else "expected list, got {:?}".
Result<const ValueList*> as_list(const Value& value);
// Booleans, strings (byte-wise) and numbers; else "cannot compare values".
// Two integers (I64, U64, in any pairing) compare exactly; a float with any
// number compares as two doubles.
Result<std::strong_ordering> compare(const Value& a, const Value& b);
bool eq_value(const Value& a, const Value& b);
nlohmann::json to_json(const Value& value);

// Exact order and equality of two integers given as their 64 bits and
// whether they are signed (I64) or not (U64). Through doubles, distinct
// integers above 2^53 would round to one value: hashed 64-bit ids, for one,
// would then match their neighbours.
inline std::strong_ordering compare_integers(uint64_t a, bool a_signed, uint64_t b, bool b_signed) {
  const auto sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
  if (a_signed && sa < 0) return b_signed ? sa <=> sb : std::strong_ordering::less;
  if (b_signed && sb < 0) return std::strong_ordering::greater;
  return a <=> b;  // both non-negative: the bits order them
}
inline bool equal_integers(uint64_t a, bool a_signed, uint64_t b, bool b_signed) {
  return a == b && (a_signed == b_signed || static_cast<int64_t>(a) >= 0);
}

// Shortest round-trip decimal form of a double, with a fractional part or
// exponent (1.0, 0.25, 1e20, NaN, inf).
std::string debug_f64(double f);

// One slot of a kernel state. Values are immutable and shared, so a slot is
// simply a value: copying a state copies words and bumps reference counts,
// never list or struct contents.
class StateValue {
 public:
  StateValue() = default;
  explicit StateValue(Value v) : v_(std::move(v)) {}
  const Value& value() const { return v_; }
  Value to_value() const { return v_; }

 private:
  Value v_;
};

}  // namespace tarnwick::dsl

// A value holds no pointer into itself: its bytes may move.
template <>
inline constexpr bool tarnwick::kTriviallyRelocatable<tarnwick::dsl::Value> = true;
