#pragma once

#include <emmintrin.h>

#include <bit>
#include <cstdint>
#include <optional>

#include "dsl/value.h"

namespace tarnwick::dsl {

// A Value of the scalar kinds (Null, Bool, I64, U64, F64) without
// ownership: trivially copied and destroyed. The registers of compiled
// programs, and the slots of states that only ever hold scalars.
struct Scalar {
  Value::Kind kind;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  };
};

static_assert(sizeof(Scalar) == 16);

// Each built as one 16-byte value, so that the compiler stores it whole:
// Scalars are copied with 16-byte moves, and a move that reads back a
// Scalar written a few instructions earlier as a 1-byte kind and an 8-byte
// word cannot take it from the store buffer; it waits for both stores to
// reach the cache.
inline Scalar make_scalar(Value::Kind kind, uint64_t word) {
  return std::bit_cast<Scalar>(_mm_set_epi64x(static_cast<long long>(word), static_cast<long long>(kind)));
}
inline Scalar null_scalar() { return make_scalar(Value::Kind::Null, 0); }
inline Scalar bool_scalar(bool b) { return make_scalar(Value::Kind::Bool, b ? 1 : 0); }
inline Scalar i64_scalar(int64_t i) { return make_scalar(Value::Kind::I64, static_cast<uint64_t>(i)); }
inline Scalar u64_scalar(uint64_t u) { return make_scalar(Value::Kind::U64, u); }
inline Scalar f64_scalar(double f) { return make_scalar(Value::Kind::F64, std::bit_cast<uint64_t>(f)); }

// Absent for strings, lists and structs.
inline std::optional<Scalar> to_scalar(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return null_scalar();
    case Value::Kind::Bool: return bool_scalar(v.as_bool());
    case Value::Kind::I64: return i64_scalar(v.as_i64());
    case Value::Kind::U64: return u64_scalar(v.as_u64());
    case Value::Kind::F64: return f64_scalar(v.as_f64());
    default: return std::nullopt;
  }
}

inline Value to_value(const Scalar& s) {
  switch (s.kind) {
    case Value::Kind::Bool: return Value::boolean(s.b);
    case Value::Kind::I64: return Value::i64(s.i);
    case Value::Kind::U64: return Value::u64(s.u);
    case Value::Kind::F64: return Value::f64(s.f);
    default: return Value();
  }
}

}  // namespace tarnwick::dsl
