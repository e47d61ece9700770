/*
 * Implements the out-of-line parts of Value: building the reference-counted string, list and
 * struct buffers, counting references as values are copied and destroyed, and the debug text,
 * truthiness, ordering, equality and JSON forms used elsewhere in the language. A string's bytes
 * sit in the same allocation, directly after its StrRep header, while lists and structs each hold
 * a vector. Each buffer starts with one reference, owned by the Value that built it. retain adds
 * one reference per copy, and release frees the buffer when the last reference goes and leaves the
 * value Null.
 */
#include "dsl/value.h"

#include <absl/container/flat_hash_map.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/text.h"

namespace tarnwick::dsl {

namespace detail {

// Starts at 1, the reference held by the Value that creates the buffer.
struct RefCounted {
  std::atomic<uint64_t> refs{1};
};

struct StrRep : RefCounted {
  size_t size;
  // The bytes follow the header in the block that make allocates; no terminating zero is written,
  // so readers must use size.
  char* data() { return reinterpret_cast<char*>(this + 1); }

  // Header and bytes come from one raw allocation, so a string costs a single allocation; an empty
  // view gets a header alone.
  static StrRep* make(std::string_view s) {
    void* mem = ::operator new(sizeof(StrRep) + s.size());
    auto* rep = new (mem) StrRep();
    rep->size = s.size();
    if (!s.empty()) std::memcpy(rep->data(), s.data(), s.size());
    return rep;
  }
  // Runs the destructor, then frees the raw block with the same operator that make obtained it
  // from, since the object was placement-constructed.
  static void destroy(StrRep* rep) {
    rep->~StrRep();
    ::operator delete(rep);
  }
};

struct ListRep : RefCounted {
  ValueList items;
};

struct StructRep : RefCounted {
  FieldList fields;
};

}  // namespace detail

namespace {

template <class Rep>
void retain(Rep* rep) {
  // Relaxed order is enough here: a copy can only be made from a value that already holds a
  // reference, so the buffer cannot be freed meanwhile.
  rep->refs.fetch_add(1, std::memory_order_relaxed);
}

template <class Rep>
bool drop(Rep* rep) {
  // True only for the call that removed the last reference; acq_rel makes other holders' earlier
  // accesses happen before the caller frees the buffer.
  return rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

}  // namespace

Value Value::str(std::string_view s) {
  Value v(Kind::Str);
  v.s_ = detail::StrRep::make(s);
  return v;
}

Value Value::list(ValueList items) {
  Value v(Kind::List);
  v.l_ = new detail::ListRep();
  v.l_->items = std::move(items);
  return v;
}

Value Value::structure(FieldList fields) {
  Value v(Kind::Struct);
  v.st_ = new detail::StructRep();
  v.st_->fields = std::move(fields);
  return v;
}

void Value::retain() noexcept {
  switch (kind_) {
    // Qualified so that the free template is called, not this member of the same name.
    case Kind::Str: tarnwick::dsl::retain(s_); break;
    case Kind::List: tarnwick::dsl::retain(l_); break;
    case Kind::Struct: tarnwick::dsl::retain(st_); break;
    default: break;
  }
}

void Value::release() noexcept {
  switch (kind_) {
    case Kind::Str:
      if (drop(s_)) detail::StrRep::destroy(s_);
      break;
    case Kind::List:
      if (drop(l_)) delete l_;
      break;
    case Kind::Struct:
      if (drop(st_)) delete st_;
      break;
    default: break;
  }
  // Leaving the value Null means a later destructor or assignment finds nothing to release.
  kind_ = Kind::Null;
}

std::string_view Value::as_str() const { return {s_->data(), s_->size}; }
const ValueList& Value::as_list() const { return l_->items; }
const FieldList& Value::as_struct() const { return st_->fields; }

std::string debug_f64(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string text(buf, end);
  auto e = text.find('e');
  if (e != std::string::npos) {
    // 1e+20 -> 1e20; the exponent already marks it as a float.
    if (text[e + 1] == '+') text.erase(e + 1, 1);
    return text;
  }
  // A whole number prints with no point (3.0 gives "3"), so ".0" is added to mark it as a float;
  // "1e+20" becomes "1e20" above.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string Value::debug() const {
  switch (kind_) {
    case Kind::Null: return "Null";
    case Kind::Bool: return b_ ? "Bool(true)" : "Bool(false)";
    case Kind::I64: return cat("I64(", i_, ")");
    case Kind::U64: return cat("U64(", u_, ")");
    case Kind::F64: return "F64(" + debug_f64(f_) + ")";
    case Kind::Str: return "Str(" + debug_quote(as_str()) + ")";
    case Kind::List: {
      std::string out = "List([";
      const auto& items = as_list();
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i].debug();
      }
      return out + "])";
    }
    case Kind::Struct: {
      std::string out = "Struct([";
      const auto& fields = as_struct();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out.append("(").append(debug_quote(fields[i].name)).append(", ").append(fields[i].value.debug()).append(")");
      }
      return out + "])";
    }
  }
  return "";
}

Result<bool> truthy(const Value& value) {
  if (value.is_bool()) return value.as_bool();
  if (value.is_null()) return false;
  return fail("expected boolean expression, got " + value.debug());
}

Result<const ValueList*> as_list(const Value& value) {
  // A null pointer means no list at all, which callers can tell apart from an empty list.
  if (value.is_null()) return static_cast<const ValueList*>(nullptr);
  if (value.is_list()) return &value.as_list();
  return fail("expected list, got " + value.debug());
}

Result<std::strong_ordering> compare(const Value& a, const Value& b) {
  if (a.is_bool() && b.is_bool()) return a.as_bool() <=> b.as_bool();
  if (a.is_str() && b.is_str()) {
    auto c = a.as_str().compare(b.as_str());
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  // Integers are tried before the double path so that I64 and U64 pairs compare exactly, even
  // above 2^53.
  if (a.is_integer() && b.is_integer()) return compare_integers(a.as_u64(), a.is_i64(), b.as_u64(), b.is_i64());
  if (a.is_number() && b.is_number()) {
    double x = a.to_f64(), y = b.to_f64();
    // NaN has no place in the order, so it fails rather than answering equal.
    if (std::isnan(x) || std::isnan(y)) return fail("cannot compare values");
    return x < y ? std::strong_ordering::less : x > y ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  return fail("cannot compare values");
}

namespace {

// Field lookups in b by name, first occurrence winning; linear below 8
// fields, hashed from 8 on.
bool struct_eq(const FieldList& a, const FieldList& b) {
  // With equal sizes, finding each field of a in b suffices; a repeated name in b resolves to its
  // first occurrence, so later duplicates are never compared.
  if (a.size() != b.size()) return false;
  if (b.size() < 8) {
    for (const auto& fa : a) {
      const Field* match = nullptr;
      for (const auto& fb : b) {
        if (fb.name == fa.name) {
          match = &fb;
          break;
        }
      }
      if (!match || !eq_value(fa.value, match->value)) return false;
    }
    return true;
  }
  absl::flat_hash_map<std::string_view, const Value*> index;
  index.reserve(b.size());
  // try_emplace keeps the first field of a repeated name, which matches the linear scan above.
  for (const auto& fb : b) index.try_emplace(fb.name, &fb.value);
  for (const auto& fa : a) {
    auto it = index.find(fa.name);
    if (it == index.end() || !eq_value(fa.value, *it->second)) return false;
  }
  return true;
}

}  // namespace

bool eq_value(const Value& a, const Value& b) {
  using K = Value::Kind;
  // The number cases come before the kind test, so I64(1), U64(1) and F64(1.0) are all equal;
  // I64(-1) and U64(2^64-1) share bits, but equal_integers still rejects them.
  if (a.is_integer() && b.is_integer()) return equal_integers(a.as_u64(), a.is_i64(), b.as_u64(), b.is_i64());
  // An integer against a float compares as two doubles; NaN equals nothing, not even itself.
  if (a.is_number() && b.is_number()) return a.to_f64() == b.to_f64();
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Null: return true;
    case K::Bool: return a.as_bool() == b.as_bool();
    case K::Str: return a.as_str() == b.as_str();
    case K::List: {
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!eq_value(x[i], y[i])) return false;
      }
      return true;
    }
    case K::Struct: return struct_eq(a.as_struct(), b.as_struct());
    default: return false;
  }
}

nlohmann::json to_json(const Value& value) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::Null: return nullptr;
    case K::Bool: return value.as_bool();
    case K::I64: return value.as_i64();
    case K::U64: return value.as_u64();
    case K::F64: {
      double f = value.as_f64();
      // JSON has no NaN or infinity, so non-finite floats become null.
      if (!std::isfinite(f)) return nullptr;
      return f;
    }
    case K::Str: return std::string(value.as_str());
    case K::List: {
      auto out = nlohmann::json::array();
      for (const auto& item : value.as_list()) out.push_back(to_json(item));
      return out;
    }
    case K::Struct: {
      // The object type keeps keys sorted; a repeated name keeps the last.
      auto out = nlohmann::json::object();
      for (const auto& f : value.as_struct()) out[f.name] = to_json(f.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace tarnwick::dsl
