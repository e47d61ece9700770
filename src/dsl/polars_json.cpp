/*
 * Turns Polars expression JSON into an Expr<ColumnRef> tree in two passes. First, read_json builds
 * the whole document with a depth-limited SAX reader and reports the line and column of the first
 * container nested too deep. Then parse_at walks the document recursively, counting depth again,
 * and parse_object dispatches on the object's tag key to one parser per form. Each parser checks
 * the shape of its part, parses children through parse_at or parse_member, and builds scalar,
 * string, list or struct nodes carrying the operator codes the evaluators act on. Any failure
 * returns an error naming the offending form.
 */
#include "dsl/polars_json.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "dsl/arrow_value.h"
#include "dsl/ops/scalar.h"

namespace tarnwick::dsl {
namespace {

using json = nlohmann::json;
using E = Expr<ColumnRef>;

// The reader refuses deeper documents, so nothing below can recurse past
// it. parse_expr keeps its own count for trees built in code.
constexpr size_t kMaxDepth = 128;

// ---------------------------------------------------------------- reading

// Builds the document through nlohmann's own DOM builder but stops at the
// first container nested deeper than kMaxDepth, so a hostile document
// neither grows an unbounded tree nor reaches the recursive expression walk.
class DepthLimitedSax {
 public:
  // The second argument turns off exceptions in nlohmann's builder, so malformed input arrives
  // through parse_error instead of being thrown.
  explicit DepthLimitedSax(json& root) : dom_(root, false) {}

  // Scalar events and keys go straight to the builder; only container starts and ends move the
  // depth count.
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(json::string_t& v) { return dom_.key(v); }
  // enter runs first, so an over-deep container is never handed to the builder, and returning
  // false stops sax_parse at once.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  // Only containers that passed enter reach their end event, because a refused start ends the
  // parse; the count therefore stays balanced.
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Returning false ends the parse. read_json reports the message saved here when the depth limit
  // was not the cause.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = reader_message(ex.what());
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // Example: 128 nested arrays are accepted. The opener of the 129th takes depth_ to 129 and is
    // refused.
    if (++depth_ <= kMaxDepth) return true;
    too_deep_ = true;
    return false;
  }

  // nlohmann prefixes its messages with an exception id such as
  // "[json.exception.parse_error.101] "; the rest is the reader's text.
  static std::string reader_message(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

// Line and column (1-based, in bytes) of the bracket that opens the first
// container deeper than kMaxDepth. Only called once the reader has accepted
// everything before that bracket, so brackets inside strings are the only
// ones to skip.
std::pair<size_t, size_t> too_deep_position(std::string_view text) {
  // The scan starts again from the first byte and counts depth on its own, since the reader does
  // not expose where it stopped.
  size_t depth = 0, line = 1, line_start = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash escapes the next byte, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return {line, i - line_start + 1};
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  // Reached only if no bracket exceeds the limit; the position is then just past the last byte.
  return {line, text.size() - line_start + 1};
}

Result<json> read_json(std::string_view text) {
  json root;
  DepthLimitedSax sax(root);
  bool ok = false;
  // Errors that escape the SAX interface as exceptions are caught here and reported with
  // nlohmann's full message.
  try {
    ok = json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const json::exception& ex) {
    return fail(ex.what());
  }
  // Checked before ok, because a depth refusal also makes sax_parse return false while error_
  // stays empty.
  if (sax.too_deep()) {
    auto [line, column] = too_deep_position(text);
    return fail(cat("recursion limit exceeded at line ", line, ", column ", column));
  }
  if (!ok) return fail(sax.error());
  return root;
}

// ---------------------------------------------------------------- helpers

// Compact JSON with members in ascending key order (the object type keeps
// them sorted). Strings from the reader are valid UTF-8; a tree built in
// code might not be, and a message must never throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A non-object gives null rather than failing, so callers can probe any value for a tag.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Member lookup along a path of keys: an RFC 6901 pointer whose tokens all
// name object members, which is every pointer this format uses.
const json* at_path(const json& value, std::initializer_list<std::string_view> keys) {
  const json* cur = &value;
  for (auto key : keys) {
    cur = member(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

// A present but non-boolean value also falls back: {"nulls_equal": 1} reads as the fallback.
bool bool_or(const json* value, bool fallback) { return value && value->is_boolean() ? value->get<bool>() : fallback; }

Status ensure_arity(size_t expected, size_t got) {
  if (expected != got) return fail(cat("expected ", expected, " function inputs, got ", got));
  return ok();
}

// The element of a list evaluation, in either spelling.
bool is_element(const json& value) {
  // The object spelling must be exactly {"Column": ""}, the same empty column name that
  // parse_column turns into the element.
  if (value.is_string()) return value.get_ref<const json::string_t&>() == "Element";
  const json* column = member(value, "Column");
  return column && value.size() == 1 && column->is_string() && column->get_ref<const json::string_t&>().empty();
}

// Declared ahead because parse_at and the form parsers below call each other recursively.
Result<E> parse_at(const json& value, size_t depth);

// Children keep their input order, which fixes the operand positions that evaluators read. The
// first failing child aborts the whole list.
Result<std::vector<E>> parse_all(const json& inputs, size_t depth) {
  std::vector<E> out;
  out.reserve(inputs.size());
  for (const auto& input : inputs) {
    TW_ASSIGN_OR_RETURN(auto expr, parse_at(input, depth));
    out.push_back(std::move(expr));
  }
  return out;
}

// Looks up a required member and parses it.
Result<E> parse_member(const json& object, std::string_view key, const char* missing, size_t depth) {
  // When the key is absent, missing becomes the whole error message. A present key passes its
  // value to parse_at at the caller's depth.
  const json* child = member(object, key);
  if (!child) return fail(missing);
  return parse_at(*child, depth);
}

// ---------------------------------------------------------------- columns

Result<E> parse_column(const json& value) {
  if (!value.is_string()) return fail("Column must be a string");
  const auto& text = value.get_ref<const json::string_t&>();
  // An empty name is the element of a list evaluation, which is_element also accepts.
  if (text.empty()) return E::element();
  // The three ids are matched whole before the scope split, so "src.id" becomes an id column
  // rather than a field named id in scope src.
  if (text == "src.id") return E::column({ColumnRef::Kind::SrcId, {}});
  if (text == "dest.id") return E::column({ColumnRef::Kind::DestId, {}});
  if (text == "edge.id") return E::column({ColumnRef::Kind::EdgeId, {}});
  // The split happens at the first dot only: "state.a.b" is scope state with field "a.b". A name
  // without any dot fails.
  auto dot = text.find('.');
  if (dot == std::string::npos) return fail(cat("column ", debug_quote(text), " must use scope.field"));
  std::string_view scope(text.data(), dot);
  ColumnRef::Kind kind;
  if (scope == "src") {
    kind = ColumnRef::Kind::Src;
  } else if (scope == "dest") {
    kind = ColumnRef::Kind::Dest;
  } else if (scope == "edge") {
    kind = ColumnRef::Kind::Edge;
  } else if (scope == "state") {
    kind = ColumnRef::Kind::State;
  } else {
    return fail(cat("unknown column scope ", debug_quote(scope), " in ", debug_quote(text)));
  }
  return E::column({kind, text.substr(dot + 1)});
}

// ---------------------------------------------------------------- literals

std::optional<int64_t> as_i64(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Unsigned values above the I64 maximum are refused here, which lets int_literal fall back to
    // U64. Floats are refused as well.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> as_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // a signed non-negative number: "-0" in text, or a tree built in code
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Polars writes integer literals without a declared type as "Int", also
// above the i64 range (pl.lit(2**63)); those can only mean an unsigned value.
Result<Value> int_literal(const json& v, const char* key) {
  // Example: 5 gives I64 5, 2^63 gives U64 2^63, and -1 stays I64 -1; a float fails.
  if (auto i = as_i64(v)) return Value::i64(*i);
  if (auto u = as_u64(v)) return Value::u64(*u);
  return fail(cat(key, " literal must be i64"));
}

Result<Value> uint_literal(const json& v, const char* key) {
  // Negative numbers fail, so {"UInt": -1} is an error, not a wrap.
  if (auto u = as_u64(v)) return Value::u64(*u);
  return fail(cat(key, " literal must be u64"));
}

Result<Value> float_literal(const json& v, const char* key) {
  // Integers are accepted and converted, so {"Float": 2} gives F64 2.0.
  if (!v.is_number()) return fail(cat(key, " literal must be f64"));
  return Value::f64(v.get<double>());
}

Result<std::vector<uint8_t>> parse_byte_array(const json& value) {
  if (!value.is_array()) return fail("List literal must be an Arrow IPC byte array");
  std::vector<uint8_t> bytes;
  bytes.reserve(value.size());
  // Each entry is checked before it is narrowed. 256 fails with the range error plus the u8
  // context, while a negative or fractional entry fails with the unsigned-integer message.
  for (const auto& entry : value) {
    auto u = as_u64(entry);
    if (!u) return fail("Arrow IPC byte array entries must be unsigned integers");
    if (*u > 255) {
      return std::unexpected(Error("out of range integral type conversion attempted")
                                 .add_context("Arrow IPC byte array entries must fit in u8"));
    }
    bytes.push_back(static_cast<uint8_t>(*u));
  }
  return bytes;
}

// A typed signed scalar never silently turns unsigned.
Result<Value> typed_int_literal(const json& v, const char* key) {
  if (auto i = as_i64(v)) return Value::i64(*i);
  return fail(cat(key, " literal must be i64"));
}

// Typed scalars as the pinned Polars writes them ({"Int32": 5},
// {"UInt64": 5}, {"Float32": 1.5}): every width reads as its 64-bit kind,
// as casts to the narrower widths do.
struct TypedScalar {
  const char* key;
  Result<Value> (*read)(const json&, const char*);
};
// Consulted only after every untyped key misses. Widths are not range-checked, so a UInt8 of 300
// reads as U64 300.
constexpr TypedScalar kTypedScalars[] = {
    {"Int8", typed_int_literal},  {"Int16", typed_int_literal}, {"Int32", typed_int_literal},
    {"Int64", typed_int_literal}, {"UInt8", uint_literal},      {"UInt16", uint_literal},
    {"UInt32", uint_literal},     {"UInt64", uint_literal},     {"Float32", float_literal},
    {"Float64", float_literal},
};

Result<Value> parse_literal_body(const json& body) {
  if (!body.is_object()) return fail("literal must be object");
  // Keys are tried in this fixed order and the first one present wins, so a body with both String
  // and Int is read as a string.
  if (const json* v = member(body, "String")) {
    if (!v->is_string()) return fail("String literal must be string");
    return Value::str(v->get_ref<const json::string_t&>());
  }
  if (const json* v = member(body, "Boolean")) {
    if (!v->is_boolean()) return fail("Boolean literal must be bool");
    return Value::boolean(v->get<bool>());
  }
  // The value of the Null member is never looked at.
  if (member(body, "Null")) return Value();
  if (const json* v = member(body, "Int")) return int_literal(*v, "Int");
  if (const json* v = member(body, "UInt")) return uint_literal(*v, "UInt");
  if (const json* v = member(body, "Float")) return float_literal(*v, "Float");
  if (const json* v = member(body, "List")) {
    TW_ASSIGN_OR_RETURN(auto bytes, parse_byte_array(*v));
    // The bytes are an Arrow IPC payload, which ipc_list_literal_to_value turns into a list value.
    return ipc_list_literal_to_value(bytes);
  }
  for (const auto& typed : kTypedScalars) {
    if (const json* v = member(body, typed.key)) return typed.read(*v, typed.key);
  }
  return fail(cat("unsupported literal ", compact(body)));
}

Result<E> parse_literal(const json& value) {
  // Value, Scalar and Dyn are alternative wrappers with the same body format, tried in that order.
  const json* body = member(value, "Value");
  if (!body) body = member(value, "Scalar");
  if (!body) body = member(value, "Dyn");
  if (!body) return fail("unsupported literal");
  TW_ASSIGN_OR_RETURN(auto literal, parse_literal_body(*body));
  return E::literal(std::move(literal));
}

// ---------------------------------------------------------------- scalar forms

// Names the pinned Polars writes for operators of the catalogue: `/` is
// "TrueDivide", which is what Divide does (always a float quotient).
std::string_view binary_op_name(std::string_view op) {
  if (op == "TrueDivide") return "Divide";
  // `^` on integers: the catalogue's one exclusive or. On booleans it then
  // fails when evaluated, as `&` and `|` on integers do.
  if (op == "Xor") return "BitXor";
  return op;
}

Result<E> parse_binary_expr(const json& value, size_t depth) {
  const json* op = member(value, "op");
  // The operator name is resolved before either operand is parsed, so an unknown operator fails
  // without walking its operands.
  if (!op || !op->is_string()) return fail("binary op must be a string");
  const auto& name = op->get_ref<const json::string_t&>();
  TW_ASSIGN_OR_RETURN(auto code, parse_binary_op(binary_op_name(name)));
  std::vector<E> args;
  args.reserve(2);
  // Left comes first, then right. The evaluators read operand 0 as the left side, so this order
  // decides, for example, which side is the dividend.
  TW_ASSIGN_OR_RETURN(auto left, parse_member(value, "left", "BinaryExpr missing left", depth));
  args.push_back(std::move(left));
  TW_ASSIGN_OR_RETURN(auto right, parse_member(value, "right", "BinaryExpr missing right", depth));
  args.push_back(std::move(right));
  return E::scalar(code, std::move(args));
}

Result<ScalarOp> parse_cast_type(const json& dtype) {
  const json* literal = member(dtype, "Literal");
  // The dtype must be {"Literal": name}. Every width of a kind maps to the same cast, so Int8 and
  // Int64 both produce CastInt.
  if (!literal || !literal->is_string()) return fail("only literal cast dtypes are supported");
  const auto& name = literal->get_ref<const json::string_t&>();
  if (name == "Boolean") return ScalarOp::CastBool;
  if (name == "Int8" || name == "Int16" || name == "Int32" || name == "Int64") return ScalarOp::CastInt;
  if (name == "UInt8" || name == "UInt16" || name == "UInt32" || name == "UInt64") return ScalarOp::CastUInt;
  if (name == "Float32" || name == "Float64") return ScalarOp::CastFloat;
  if (name == "String" || name == "Utf8") return ScalarOp::CastString;
  return fail(cat("unsupported cast dtype ", debug_quote(name)));
}

Result<E> parse_cast(const json& value, size_t depth) {
  const json* dtype = member(value, "dtype");
  if (!dtype) return fail("Cast missing dtype");
  TW_ASSIGN_OR_RETURN(auto op, parse_cast_type(*dtype));
  TW_ASSIGN_OR_RETURN(auto expr, parse_member(value, "expr", "Cast missing expr", depth));
  std::vector<E> args;
  args.push_back(std::move(expr));
  return E::scalar(op, std::move(args));
}

Result<E> parse_alias(const json& value, size_t depth) {
  // The Alias payload is a two-element array, with the expression first and the name second.
  TW_RETURN_IF_ERROR(ensure_arity(2, value.size()));
  if (!value[1].is_string()) return fail("Alias name must be a string");
  TW_ASSIGN_OR_RETURN(auto inner, parse_at(value[0], depth));
  return E::alias(value[1].get<std::string>(), std::move(inner));
}

Result<E> parse_ternary(const json& value, size_t depth) {
  if (!value.is_object()) return fail("Ternary must be an object");
  // Parsed in predicate, truthy, falsy order, which is also the argument order of the ternary
  // node.
  TW_ASSIGN_OR_RETURN(auto predicate, parse_member(value, "predicate", "Ternary missing predicate", depth));
  TW_ASSIGN_OR_RETURN(auto truthy, parse_member(value, "truthy", "Ternary missing truthy", depth));
  TW_ASSIGN_OR_RETURN(auto falsy, parse_member(value, "falsy", "Ternary missing falsy", depth));
  return E::ternary(std::move(predicate), std::move(truthy), std::move(falsy));
}

Result<E> parse_tw_expr(const json& value, size_t depth) {
  if (!value.is_object()) return fail("Tw expression must be an object");
  const json* mask_if_any = member(value, "MaskIfAny");
  if (!mask_if_any) return fail("unsupported Tw expression");
  if (!mask_if_any->is_object()) return fail("MaskIfAny expression must be an object");
  std::vector<E> args;
  args.reserve(3);
  // The three arguments must be in the order mask_if_any reads them: value, mask, then.
  TW_ASSIGN_OR_RETURN(auto v, parse_member(*mask_if_any, "value", "MaskIfAny missing value", depth));
  args.push_back(std::move(v));
  TW_ASSIGN_OR_RETURN(auto mask, parse_member(*mask_if_any, "mask", "MaskIfAny missing mask", depth));
  args.push_back(std::move(mask));
  // "then" is preferred when both spellings are present; when neither is present, the error names
  // "then".
  const char* then_key = member(*mask_if_any, "then") ? "then" : "then_value";
  TW_ASSIGN_OR_RETURN(auto then, parse_member(*mask_if_any, then_key, "MaskIfAny missing then", depth));
  args.push_back(std::move(then));
  return E::scalar(ScalarOp::MaskIfAny, std::move(args));
}

// ---------------------------------------------------------------- functions

ListOp list_op(ListOp::Kind kind) {
  // Only kind is set here; the object forms below fill in the options their function carries.
  ListOp op;
  op.kind = kind;
  return op;
}

StructOp struct_op(StructOp::Kind kind) {
  StructOp op;
  op.kind = kind;
  return op;
}

Result<ListOp> parse_list_function(const json& value) {
  using K = ListOp::Kind;
  // Functions without options arrive as bare names. Functions with options arrive as single-key
  // objects, which are handled after this block.
  if (value.is_string()) {
    static constexpr std::pair<std::string_view, K> kNamed[] = {
        {"Concat", K::Concat}, {"Length", K::Length},   {"Slice", K::Slice},   {"Reverse", K::Reverse},
        {"DropNulls", K::DropNulls}, {"Sum", K::Sum},   {"Min", K::Min},       {"Max", K::Max},
        {"ArgMin", K::ArgMin}, {"ArgMax", K::ArgMax},   {"Mean", K::Mean},     {"Median", K::Median},
        {"CountMatches", K::CountMatches}, {"NUnique", K::NUnique}, {"Shift", K::Shift},
        {"GatherEvery", K::GatherEvery},
    };
    const auto& name = value.get_ref<const json::string_t&>();
    for (auto [text, kind] : kNamed) {
      if (name == text) return list_op(kind);
    }
    return fail(cat("unsupported Polars list function ", debug_quote(name)));
  }
  if (!value.is_object()) return fail("ListExpr must be string or object");
  if (const json* v = member(value, "Contains")) {
    auto op = list_op(K::Contains);
    // nulls_equal defaults to true when it is absent or not a boolean.
    op.nulls_equal = bool_or(member(*v, "nulls_equal"), true);
    return op;
  }
  if (const json* v = member(value, "Get")) {
    auto op = list_op(K::Get);
    // For Get, the member itself is the flag, not an object of options; any non-boolean leaves
    // null_if_missing false.
    op.null_if_missing = bool_or(v, false);
    return op;
  }
  if (member(value, "Unique")) return list_op(K::Unique);
  // Sort and SetOperation are recognised only in their expected shapes. Any other shape falls
  // through to the unsupported-function error at the end.
  if (const json* v = member(value, "Sort"); v && v->is_object()) {
    auto op = list_op(K::Sort);
    op.descending = bool_or(member(*v, "descending"), false);
    op.nulls_last = bool_or(member(*v, "nulls_last"), false);
    return op;
  }
  if (const json* v = member(value, "SetOperation"); v && v->is_string()) {
    static constexpr std::pair<std::string_view, SetOp> kKinds[] = {
        {"Union", SetOp::Union},
        {"Intersection", SetOp::Intersection},
        {"Difference", SetOp::Difference},
        {"SymmetricDifference", SetOp::SymmetricDifference},
    };
    const auto& name = v->get_ref<const json::string_t&>();
    for (auto [text, set_op] : kKinds) {
      if (name == text) {
        auto op = list_op(K::SetOperation);
        op.set_op = set_op;
        return op;
      }
    }
    return fail(cat("unsupported list set operation ", debug_quote(name)));
  }
  if (const json* v = member(value, "Join")) {
    auto op = list_op(K::Join);
    // As with Get, Join's member is the flag itself; ignore_nulls defaults to true.
    op.ignore_nulls = bool_or(v, true);
    return op;
  }
  if (const json* v = member(value, "ToStruct"); v && v->is_array()) {
    auto op = list_op(K::ToStruct);
    for (const auto& name : *v) {
      // A single non-string name rejects the whole list.
      if (!name.is_string()) return fail("ToStruct field names must be strings");
      op.names.push_back(name.get<std::string>());
    }
    return op;
  }
  return fail(cat("unsupported Polars list function ", compact(value)));
}

Result<StructOp> parse_struct_function(const json& value) {
  // JsonEncode is the one bare-name struct function; the others are single-key objects.
  if (value.is_string() && value.get_ref<const json::string_t&>() == "JsonEncode") {
    return struct_op(StructOp::Kind::JsonEncode);
  }
  if (const json* name = member(value, "FieldByName"); name && name->is_string()) {
    auto op = struct_op(StructOp::Kind::FieldByName);
    op.name = name->get<std::string>();
    return op;
  }
  if (const json* names = member(value, "RenameFields"); names && names->is_array()) {
    auto op = struct_op(StructOp::Kind::RenameFields);
    for (const auto& name : *names) {
      if (!name.is_string()) return fail("RenameFields names must be strings");
      op.names.push_back(name.get<std::string>());
    }
    return op;
  }
  return fail(cat("unsupported Polars struct function ", compact(value)));
}

// Besides the object forms ({"Contains": {...}}), the pinned Polars writes
// the argument-less string functions as bare names ("StartsWith").
std::optional<StringOp> string_function(const json& value) {
  static constexpr std::pair<std::string_view, StringOp> kOps[] = {
      {"Contains", StringOp::Contains},
      {"StartsWith", StringOp::StartsWith},
      {"EndsWith", StringOp::EndsWith},
  };
  // Object forms are checked before bare names.
  for (auto [name, op] : kOps) {
    if (member(value, name)) return op;
  }
  if (value.is_string()) {
    for (auto [name, op] : kOps) {
      if (value.get_ref<const json::string_t&>() == name) return op;
    }
  }
  return std::nullopt;
}

// The literal an argument is, aliases looked through; null when it is not one.
const Value* literal_argument(const E& expr) {
  const E* e = &expr;
  // Aliases are peeled off until a non-alias node is reached. An alias with no inner expression
  // counts as not a literal.
  while (const auto* alias = e->get_if<E::AliasNode>()) {
    if (alias->inner.empty()) return nullptr;
    e = &alias->inner.front();
  }
  const auto* literal = e->get_if<E::LiteralNode>();
  return literal ? &literal->value : nullptr;
}

// Patterns are always matched literally. Polars reads str.contains patterns
// as regular expressions unless told literal=True; where the two readings
// differ, refuse the pattern now rather than match something else on every
// edge. A pattern without metacharacters means the same either way.
Status check_contains_pattern(const json& string_expr, const std::vector<E>& args) {
  const json* options = member(string_expr, "Contains");
  // The check is skipped for bare-name Contains, for non-object options, and when literal is set
  // to true.
  if (!options || !options->is_object() || bool_or(member(*options, "literal"), false)) return ok();
  if (args.size() < 2) return ok();
  const Value* pattern = literal_argument(args[1]);
  if (!pattern || !pattern->is_str()) return ok();  // patterns from columns stay literal
  constexpr std::string_view kMeta = ".^$*+?()[]{}|\\";
  // Example: "abc" passes, while "a.b" fails, since as a regular expression it would also match
  // "axb".
  if (pattern->as_str().find_first_of(kMeta) == std::string_view::npos) return ok();
  return fail(cat("str.contains pattern ", debug_quote(pattern->as_str()),
                  " is read by Polars as a regular expression, which kernels do not support; "
                  "pass literal=True for a literal match"));
}

Result<E> parse_function(const json& value, size_t depth) {
  if (!value.is_object()) return fail("Function must be an object");
  const json* inputs = member(value, "input");
  if (!inputs || !inputs->is_array()) return fail("Function missing input array");
  const json* function = member(value, "function");
  if (!function) return fail("Function missing function");

  // A Boolean name outside these three is not an error here; it falls through and ends in the
  // unsupported-function error.
  if (const json* boolean = member(*function, "Boolean"); boolean && boolean->is_string()) {
    const auto& name = boolean->get_ref<const json::string_t&>();
    std::optional<ScalarOp> op;
    if (name == "Not") op = ScalarOp::Not;
    if (name == "IsNull") op = ScalarOp::IsNull;
    if (name == "IsNotNull") op = ScalarOp::IsNotNull;
    if (op) {
      // Only these unary tests check their input count; the other families take whatever inputs
      // the document lists.
      TW_RETURN_IF_ERROR(ensure_arity(1, inputs->size()));
      TW_ASSIGN_OR_RETURN(auto args, parse_all(*inputs, depth));
      return E::scalar(*op, std::move(args));
    }
  }
  if (const json* string_expr = member(*function, "StringExpr")) {
    if (auto op = string_function(*string_expr)) {
      TW_ASSIGN_OR_RETURN(auto args, parse_all(*inputs, depth));
      // Runs after the arguments are parsed, because the pattern check looks at the parsed pattern
      // expression.
      if (*op == StringOp::Contains) TW_RETURN_IF_ERROR(check_contains_pattern(*string_expr, args));
      return E::string(*op, std::move(args));
    }
  }
  if (const json* list_expr = member(*function, "ListExpr")) {
    TW_ASSIGN_OR_RETURN(auto op, parse_list_function(*list_expr));
    TW_ASSIGN_OR_RETURN(auto args, parse_all(*inputs, depth));
    // list.slice(offset) is written with a Null length: to the end. Only
    // this literal; a length that evaluates to Null stays an error.
    if (op.kind == ListOp::Kind::Slice && args.size() >= 3) {
      // Only a bare Null literal counts. An aliased Null, or a column that turns out Null at run
      // time, leaves to_end false.
      const auto* length = args[2].get_if<E::LiteralNode>();
      op.to_end = length != nullptr && length->value.is_null();
    }
    return E::list(std::move(op), std::move(args));
  }
  if (const json* struct_expr = member(*function, "StructExpr")) {
    TW_ASSIGN_OR_RETURN(auto op, parse_struct_function(*struct_expr));
    TW_ASSIGN_OR_RETURN(auto args, parse_all(*inputs, depth));
    return E::structure(std::move(op), std::move(args));
  }
  return fail(cat("unsupported Polars function ", compact(*function)));
}

// ---------------------------------------------------------------- list evaluation

Result<E> parse_filter_with_list(E list, const json& value, size_t depth) {
  if (!value.is_object()) return fail("Filter must be an object");
  TW_ASSIGN_OR_RETURN(auto by, parse_member(value, "by", "Filter missing by", depth));
  std::vector<E> args;
  args.reserve(2);
  // The list is argument 0, and the predicate is argument 1, the expression evaluated once per
  // element.
  args.push_back(std::move(list));
  args.push_back(std::move(by));
  return E::list(list_op(ListOp::Kind::Filter), std::move(args));
}

// The pinned Polars writes list.reverse() and list.unique() as a list
// evaluation of that function over the whole element column:
// {"Function": {"input": ["Element"], "function": "Reverse" | {"Unique": b}}}.
std::optional<ListOp> whole_list_function(const json& evaluation) {
  const json* function = at_path(evaluation, {"Function", "function"});
  const json* inputs = at_path(evaluation, {"Function", "input"});
  // Any other shape, such as more than one input or an input other than the element, is left for
  // per-element evaluation.
  if (!function || !inputs || !inputs->is_array() || inputs->size() != 1 || !is_element((*inputs)[0])) {
    return std::nullopt;
  }
  if (function->is_string() && function->get_ref<const json::string_t&>() == "Reverse") {
    return list_op(ListOp::Kind::Reverse);
  }
  // The Unique object must hold that single key; its flag is not read.
  if (function->is_object() && function->size() == 1 && member(*function, "Unique")) {
    return list_op(ListOp::Kind::Unique);
  }
  return std::nullopt;
}

Result<ListOp> list_agg_op(const json& evaluation) {
  const json* function = at_path(evaluation, {"Function", "function"});
  if (!function) {
    // list.n_unique() in the pinned Polars: {"Agg": {"NUnique": "Element"}}
    const json* n_unique = at_path(evaluation, {"Agg", "NUnique"});
    // Any other Agg form, or an evaluation without a Function, fails.
    if (n_unique && is_element(*n_unique)) return list_op(ListOp::Kind::NUnique);
    return fail("ListAgg must contain a Function");
  }
  for (auto [name, kind] : {std::pair{"All", ListOp::Kind::All}, std::pair{"Any", ListOp::Kind::Any}}) {
    // All and Any are looked up under Function.function.Boolean; ignore_nulls defaults to true.
    if (const json* agg = at_path(*function, {"Boolean", name}); agg && agg->is_object()) {
      auto op = list_op(kind);
      op.ignore_nulls = bool_or(member(*agg, "ignore_nulls"), true);
      return op;
    }
  }
  return fail(cat("unsupported ListAgg expression ", compact(evaluation)));
}

Result<E> parse_eval(const json& value, size_t depth) {
  if (!value.is_object()) return fail("Eval must be an object");
  // The list expression is parsed before the evaluation is looked at, so errors inside it are
  // reported first.
  TW_ASSIGN_OR_RETURN(auto list, parse_member(value, "expr", "Eval missing expr", depth));
  const json* evaluation = member(value, "evaluation");
  if (!evaluation) return fail("Eval missing evaluation");
  const json* variant = member(value, "variant");
  if (!variant || !variant->is_string()) return fail("Eval missing variant");
  const auto& name = variant->get_ref<const json::string_t&>();
  std::vector<E> args;
  if (name == "List") {
    // Filter wins over the other List shapes. Next comes a whole-list function, and anything else
    // becomes a per-element Eval.
    if (const json* filter = member(*evaluation, "Filter")) {
      return parse_filter_with_list(std::move(list), *filter, depth);
    }
    args.push_back(std::move(list));
    // A whole-list function takes only the list argument.
    if (auto op = whole_list_function(*evaluation)) return E::list(std::move(*op), std::move(args));
    TW_ASSIGN_OR_RETURN(auto per_element, parse_at(*evaluation, depth));
    args.push_back(std::move(per_element));
    return E::list(list_op(ListOp::Kind::Eval), std::move(args));
  }
  if (name == "ListAgg") {
    TW_ASSIGN_OR_RETURN(auto op, list_agg_op(*evaluation));
    args.push_back(std::move(list));
    return E::list(std::move(op), std::move(args));
  }
  return fail(cat("unsupported Eval variant ", debug_quote(name)));
}

Result<E> parse_struct_eval(const json& value, size_t depth) {
  if (!value.is_object()) return fail("StructEval must be an object");
  TW_ASSIGN_OR_RETURN(auto base, parse_member(value, "expr", "StructEval missing expr", depth));
  const json* evaluation = member(value, "evaluation");
  if (!evaluation || !evaluation->is_array()) return fail("StructEval missing evaluation");
  auto op = struct_op(StructOp::Kind::WithFields);
  std::vector<E> args;
  args.reserve(evaluation->size() + 1);
  args.push_back(std::move(base));
  for (const auto& entry : *evaluation) {
    TW_ASSIGN_OR_RETURN(auto field, parse_at(entry, depth));
    // Each entry must parse to an alias node. The alias name becomes the field name, and its inner
    // expression becomes the field's argument at index i + 1, after the base.
    auto* alias = std::get_if<E::AliasNode>(&field.node());
    if (!alias) return fail("StructEval fields must be aliases");
    op.names.push_back(std::move(alias->name));
    args.push_back(std::move(alias->inner.front()));
  }
  return E::structure(std::move(op), std::move(args));
}

Result<E> parse_explode(const json& value, size_t depth) {
  if (!value.is_object()) return fail("Explode must be an object");
  auto op = list_op(ListOp::Kind::Explode);
  if (const json* options = member(value, "options"); options && options->is_object()) {
    // The true defaults apply only when an options object is present.
    op.empty_as_null = bool_or(member(*options, "empty_as_null"), true);
    op.keep_nulls = bool_or(member(*options, "keep_nulls"), true);
  }
  TW_ASSIGN_OR_RETURN(auto input, parse_member(value, "input", "Explode missing input", depth));
  std::vector<E> args;
  args.push_back(std::move(input));
  return E::list(std::move(op), std::move(args));
}

// ---------------------------------------------------------------- dispatch

Result<E> parse_object(const json& value, size_t depth) {
  // Tag keys are tried in this order, so an object carrying several tags is read by the first that
  // matches. BinaryExpr and Cast match only with an object payload, and Alias only with an array;
  // otherwise the search continues.
  if (const json* v = member(value, "Column")) return parse_column(*v);
  if (const json* v = member(value, "Literal")) return parse_literal(*v);
  if (const json* v = member(value, "BinaryExpr"); v && v->is_object()) return parse_binary_expr(*v, depth);
  if (const json* v = member(value, "Cast"); v && v->is_object()) return parse_cast(*v, depth);
  if (const json* v = member(value, "Alias"); v && v->is_array()) return parse_alias(*v, depth);
  if (const json* v = member(value, "Ternary")) return parse_ternary(*v, depth);
  if (const json* v = member(value, "Tw")) return parse_tw_expr(*v, depth);
  if (const json* v = member(value, "Function")) return parse_function(*v, depth);
  if (const json* v = member(value, "Eval")) return parse_eval(*v, depth);
  if (const json* v = member(value, "StructEval")) return parse_struct_eval(*v, depth);
  // A bare Filter takes the element as its list.
  if (const json* v = member(value, "Filter")) return parse_filter_with_list(E::element(), *v, depth);
  if (const json* v = member(value, "Explode")) return parse_explode(*v, depth);
  return fail(cat("unsupported Polars expression JSON: ", compact(value)));
}

Result<E> parse_at(const json& value, size_t depth) {
  // Depth grows by one per object entered, so a tree built in code fails once it nests more than
  // 129 objects; bare "Element" strings do not count. read_json already stops JSON text at 128
  // nested containers.
  if (depth > kMaxDepth) return fail("recursion limit exceeded");
  if (value.is_string() && value.get_ref<const json::string_t&>() == "Element") return E::element();
  if (!value.is_object()) return fail("expected expression object");
  return parse_object(value, depth + 1);
}

}  // namespace

Result<Expr<ColumnRef>> parse_polars_json(std::string_view text) {
  // Reading and parsing are separate steps, so a too-deep document fails in read_json, with its
  // position, before any expression is built.
  TW_ASSIGN_OR_RETURN(auto document, read_json(text));
  return parse_expr(document);
}

// Starts at depth 0; documents built in code rely on this count alone, since they never pass
// through the reader's limit.
Result<Expr<ColumnRef>> parse_expr(const nlohmann::json& value) { return parse_at(value, 0); }

}  // namespace tarnwick::dsl
