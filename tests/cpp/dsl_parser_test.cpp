/*
 * Checks the reader that turns Polars expression JSON into an Expr<ColumnRef> tree. Each parsed
 * tree is printed as compact text by show, or replaced by "error: " plus the error text, and
 * compared with an expected string. show visits the node variant and hands each node kind to its
 * printer: show_column, scalar_name or an overload of show_op, with show_args recursing into
 * children. Most tests are tables of Case run through run_table. The rest build input in code or
 * by repetition to probe numeric edges, error order, nesting limits, short_form output and random
 * bytes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/text.h"
#include "dsl/expr.h"
#include "dsl/expr_text.h"
#include "dsl/polars_json.h"
#include "dsl/value.h"

namespace tarnwick::dsl {
namespace {

using E = Expr<ColumnRef>;

// ---------------------------------------------------------------- tree printer

std::string show(const E& e);

// Joins the printed children with ", " inside parentheses, so an empty vector prints "()", as in
// the list.Concat() row. It calls show, which is why show is declared before it.
std::string show_args(const std::vector<E>& args) {
  std::string out = "(";
  // The separator is added only from the second child on, so a single child prints as "(x)" with
  // no stray comma.
  for (size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + show(args[i]);
  return out + ")";
}

// Prints names as a bracketed, comma-separated list, each passed through debug_quote. An empty
// vector gives "[]", which the list.ToStruct[] row relies on.
std::string show_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + debug_quote(names[i]);
  return out + "]";
}

// Each ColumnRef kind gets its own spelling. The three id kinds carry no field. The four field
// kinds print their field quoted, so an empty State field shows as State("").
std::string show_column(const ColumnRef& c) {
  switch (c.kind) {
    case ColumnRef::Kind::SrcId: return "SrcId";
    case ColumnRef::Kind::DestId: return "DestId";
    case ColumnRef::Kind::EdgeId: return "EdgeId";
    case ColumnRef::Kind::Src: return "Src(" + debug_quote(c.field) + ")";
    case ColumnRef::Kind::Dest: return "Dest(" + debug_quote(c.field) + ")";
    case ColumnRef::Kind::Edge: return "Edge(" + debug_quote(c.field) + ")";
    case ColumnRef::Kind::State: return "State(" + debug_quote(c.field) + ")";
  }
  // Reached only if kind holds a value outside the listed enumerators, because every listed case
  // returns.
  return "?";
}

// Names are looked up by the enum's integer value, so this array must list names in exactly the
// order ScalarOp declares its enumerators. Any mismatch prints the wrong name without failing to
// compile.
const char* scalar_name(ScalarOp op) {
  static const char* kNames[] = {"CastBool", "CastInt",  "CastUInt", "CastFloat", "CastString", "And",    "Or",
                                 "Eq",       "NotEq",    "Lt",       "LtEq",      "Gt",         "GtEq",   "Plus",
                                 "Minus",    "Multiply", "Divide",   "Modulus",   "BitAnd",     "BitOr",  "BitXor",
                                 "MaskIfAny", "Not",     "IsNull",   "IsNotNull"};
  // For example, the expected "MaskIfAny(...)" rows depend on MaskIfAny being entry 21 here and
  // value 21 in ScalarOp.
  return kNames[static_cast<int>(op)];
}

// Same index-by-enumerator scheme as scalar_name, with a "str." prefix so string operators can't
// be confused with scalar or list names of the same spelling, such as Contains.
std::string show_op(StringOp op) {
  static const char* kNames[] = {"Contains", "StartsWith", "EndsWith"};
  // The prefix is built as a std::string first so that + concatenates instead of adding pointers.
  return std::string("str.") + kNames[static_cast<int>(op)];
}

// Renders a boolean option as name=true or name=false. The list printers use it so expected
// strings show exactly which option values the parser stored.
std::string flag(const char* name, bool v) { return cat(name, "=", v ? "true" : "false"); }

// Prints "list." plus the kind name, then only the options that kind uses, so each expected string
// pins down the flags the parser set for that kind and ignores unrelated fields.
std::string show_op(const ListOp& op) {
  using K = ListOp::Kind;
  static const char* kNames[] = {"Concat", "Length",  "Contains",     "Get",     "Slice",        "Reverse",
                                 "Sort",   "Unique",  "DropNulls",    "Sum",     "Min",          "Max",
                                 "ArgMin", "ArgMax",  "Mean",         "Median",  "Any",          "All",
                                 "CountMatches", "NUnique", "Join",   "Shift",   "GatherEvery",  "SetOperation",
                                 "Eval",   "Filter",  "Explode",      "ToStruct"};
  // Indexed by the set_op enumerator, so its order must follow the set-operation enum.
  static const char* kSets[] = {"Union", "Intersection", "Difference", "SymmetricDifference"};
  // kNames is indexed by ListOp::Kind and must follow that enum's order, like the other name
  // tables.
  std::string out = std::string("list.") + kNames[static_cast<int>(op.kind)];
  switch (op.kind) {
    case K::Contains: return out + "[" + flag("nulls_equal", op.nulls_equal) + "]";
    case K::Get: return out + "[" + flag("null_if_missing", op.null_if_missing) + "]";
    // Slice shows "[to_end]" only when the parser saw a literal Null length. Otherwise it prints
    // bare, which lets SliceWithoutLength tell the two apart.
    case K::Slice: return op.to_end ? out + "[to_end]" : out;
    case K::Sort: return out + "[" + flag("descending", op.descending) + ", " + flag("nulls_last", op.nulls_last) + "]";
    case K::Any:
    case K::All:
    // Any, All and Join fall through to one case because all three are printed by their shared
    // ignore_nulls flag.
    case K::Join: return out + "[" + flag("ignore_nulls", op.ignore_nulls) + "]";
    case K::SetOperation: return out + "[" + kSets[static_cast<int>(op.set_op)] + "]";
    case K::Explode:
      return out + "[" + flag("empty_as_null", op.empty_as_null) + ", " + flag("keep_nulls", op.keep_nulls) + "]";
    // ToStruct appends its field names directly, giving e.g. list.ToStruct["a", "b"].
    case K::ToStruct: return out + show_names(op.names);
    // The remaining kinds carry no options worth showing, so only the name is printed.
    default: return out;
  }
}

// FieldByName prints its single name quoted. RenameFields and WithFields print their name lists,
// so the WithFields rows can check that names line up with the value inputs that follow.
std::string show_op(const StructOp& op) {
  switch (op.kind) {
    case StructOp::Kind::FieldByName: return "struct.FieldByName[" + debug_quote(op.name) + "]";
    case StructOp::Kind::RenameFields: return "struct.RenameFields" + show_names(op.names);
    case StructOp::Kind::WithFields: return "struct.WithFields" + show_names(op.names);
    case StructOp::Kind::JsonEncode: return "struct.JsonEncode";
  }
  // Reached only for a kind value outside the four listed enumerators.
  return "?";
}

std::string show(const E& e) {
  // std::visit passes the active alternative of the node variant. The if constexpr chain picks the
  // branch for that type at compile time, so only the matching branch is built for each
  // alternative.
  return std::visit(
      [](const auto& node) -> std::string {
        using N = std::decay_t<decltype(node)>;
        // Column nodes print through show_column, and the pseudo-column "Element" has its own node
        // type below.
        if constexpr (std::is_same_v<N, E::ColumnNode>) {
          return show_column(node.column);
        } else if constexpr (std::is_same_v<N, E::ElementNode>) {
          return "Element";
        } else if constexpr (std::is_same_v<N, E::LiteralNode>) {
          // Literals print via the value's own debug form, e.g. I64(5), U64(...), F64(2.5),
          // Str("a") or Null.
          return node.value.debug();
        } else if constexpr (std::is_same_v<N, E::AliasNode>) {
          // Alias keeps its single inner expression in a container, read with at(0). The name is
          // printed before the inner tree, as in Alias("x", Edge("a")).
          return "Alias(" + debug_quote(node.name) + ", " + show(node.inner.at(0)) + ")";
        } else if constexpr (std::is_same_v<N, E::TernaryNode>) {
          // The branches print in predicate, truthy, falsy order, matching Ternary(Gt(...),
          // I64(1), Null) in the first table.
          return "Ternary" + show_args(node.branches);
        } else if constexpr (std::is_same_v<N, E::OpNode<ScalarOp>>) {
          // Scalar operator nodes pair a name from scalar_name with their argument list, e.g.
          // Lt(Edge("w"), I64(5)).
          return scalar_name(node.op) + show_args(node.args);
        } else {
          // Every remaining alternative is an OpNode for a list, struct or string operator.
          // Overload resolution picks the matching show_op, and a node type without a show_op
          // overload for its op would not compile here.
          return show_op(node.op) + show_args(node.args);
        }
      },
      e.node());
}

// The tree, or "error: " and the full error text.
std::string outcome(std::string_view text) {
  auto parsed = parse_polars_json(text);
  // The result is either a tree or an error. to_string writes any context before the message,
  // joined by ": ", as the u8 range rows show.
  return parsed ? show(*parsed) : "error: " + parsed.error().to_string();
}

// One table row: the JSON text fed to the parser and the exact text outcome must produce.
struct Case {
  std::string json;
  std::string expected;
};

void run_table(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT keeps the loop going, so every failing row in a table is reported,
  // each with its own input.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.json), c.expected) << "input: " << c.json;
}

// Builds n back-to-back copies of s, with n = 0 giving an empty string. The nesting tests use it
// for runs of brackets.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------- real Polars output

// Captured from Polars 1.44.2 with expr.meta.serialize(format="json").
TEST(PolarsJsonTest, ParsesWhatPolarsWrites) {
  // Integer literals under Dyn become I64 when they fit in i64 and U64 when they are larger but
  // fit in u64. For example, 9223372036854775808 exceeds i64's maximum of 9223372036854775807 and
  // becomes U64, while 18446744073709551616 fits neither and fails. Typed scalars collapse to I64,
  // U64 or F64 by signedness and kind. A null Float, an unknown typed scalar, a non-literal cast
  // dtype or an unmapped operator each yields its own message.
  run_table({
      // pl.col("edge.w") < 5
      {R"({"BinaryExpr":{"left":{"Column":"edge.w"},"op":"Lt","right":{"Literal":{"Dyn":{"Int":5}}}}})",
       R"(Lt(Edge("w"), I64(5)))"},
      // pl.lit("a"), pl.lit(True), pl.lit(-5), pl.lit(2.5), pl.lit(3.0), pl.lit(None)
      {R"({"Literal":{"Scalar":{"String":"a"}}})", R"(Str("a"))"},
      {R"({"Literal":{"Scalar":{"Boolean":true}}})", "Bool(true)"},
      {R"({"Literal":{"Dyn":{"Int":-5}}})", "I64(-5)"},
      {R"({"Literal":{"Dyn":{"Float":2.5}}})", "F64(2.5)"},
      {R"({"Literal":{"Dyn":{"Float":3.0}}})", "F64(3.0)"},
      {R"({"Literal":{"Scalar":{"Null":"Null"}}})", "Null"},
      // pl.lit(None, dtype=pl.Int64)
      {R"({"Literal":{"Scalar":{"Null":"Int64"}}})", "Null"},
      // pl.lit(2**63), pl.lit(2**64 - 1): untyped integers beyond i64
      {R"({"Literal":{"Dyn":{"Int":9223372036854775808}}})", "U64(9223372036854775808)"},
      {R"({"Literal":{"Dyn":{"Int":18446744073709551615}}})", "U64(18446744073709551615)"},
      // pl.lit(-2**63)
      {R"({"Literal":{"Dyn":{"Int":-9223372036854775808}}})", "I64(-9223372036854775808)"},
      // pl.lit(2**64), pl.lit(-2**63 - 1): no 64-bit kind holds them
      {R"({"Literal":{"Dyn":{"Int":18446744073709551616}}})", "error: Int literal must be i64"},
      {R"({"Literal":{"Dyn":{"Int":-9223372036854775809}}})", "error: Int literal must be i64"},
      // pl.lit(float("nan")) and pl.lit(float("inf")) both lose their value in JSON
      {R"({"Literal":{"Dyn":{"Float":null}}})", "error: Float literal must be f64"},
      // typed scalars: pl.lit(5, dtype=pl.UInt64 / pl.Int32 / pl.Int16 / pl.UInt8), Float32, Float64
      {R"({"Literal":{"Scalar":{"UInt64":5}}})", "U64(5)"},
      {R"({"Literal":{"Scalar":{"Int32":5}}})", "I64(5)"},
      {R"({"Literal":{"Scalar":{"Int16":-5}}})", "I64(-5)"},
      {R"({"Literal":{"Scalar":{"UInt8":5}}})", "U64(5)"},
      {R"({"Literal":{"Scalar":{"Float32":1.5}}})", "F64(1.5)"},
      {R"({"Literal":{"Scalar":{"Float64":5.0}}})", "F64(5.0)"},
      // pl.lit(5, dtype=pl.Int128), pl.lit(b"ab"), pl.lit(date(2020, 1, 1)): no counterpart
      {R"({"Literal":{"Scalar":{"Int128":5}}})", R"(error: unsupported literal {"Int128":5})"},
      {R"({"Literal":{"Scalar":{"Binary":[97,98]}}})", R"(error: unsupported literal {"Binary":[97,98]})"},
      {R"({"Literal":{"Scalar":{"Date":18262}}})", R"(error: unsupported literal {"Date":18262})"},
      // pl.when(pl.col("edge.a") > 1).then(pl.lit(1)) (no otherwise)
      {R"({"Ternary":{"predicate":{"BinaryExpr":{"left":{"Column":"edge.a"},"op":"Gt","right":{"Literal":{"Dyn":{"Int":1}}}}},"truthy":{"Literal":{"Dyn":{"Int":1}}},"falsy":{"Literal":{"Scalar":{"Null":"Null"}}}}})",
       R"(Ternary(Gt(Edge("a"), I64(1)), I64(1), Null))"},
      // pl.col("edge.a").cast(pl.Float32, strict=False)
      {R"({"Cast":{"expr":{"Column":"edge.a"},"dtype":{"Literal":"Float32"},"options":"NonStrict"}})",
       R"(CastFloat(Edge("a")))"},
      // .cast(pl.List(pl.Int64))
      {R"({"Cast":{"expr":{"Column":"edge.a"},"dtype":{"Literal":{"List":"Int64"}},"options":"Strict"}})",
       "error: only literal cast dtypes are supported"},
      // is_null, is_not_null, ~
      {R"({"Function":{"input":[{"Column":"edge.a"}],"function":{"Boolean":"IsNull"}}})", R"(IsNull(Edge("a")))"},
      {R"({"Function":{"input":[{"Column":"edge.a"}],"function":{"Boolean":"IsNotNull"}}})",
       R"(IsNotNull(Edge("a")))"},
      {R"({"Function":{"input":[{"Column":"edge.a"}],"function":{"Boolean":"Not"}}})", R"(Not(Edge("a")))"},
      // (a > 1) & (b < 2)
      {R"({"BinaryExpr":{"left":{"BinaryExpr":{"left":{"Column":"edge.a"},"op":"Gt","right":{"Literal":{"Dyn":{"Int":1}}}}},"op":"And","right":{"BinaryExpr":{"left":{"Column":"edge.b"},"op":"Lt","right":{"Literal":{"Dyn":{"Int":2}}}}}}})",
       R"(And(Gt(Edge("a"), I64(1)), Lt(Edge("b"), I64(2))))"},
      // `/` is written TrueDivide, which is what Divide computes
      {R"({"BinaryExpr":{"left":{"Column":"edge.a"},"op":"TrueDivide","right":{"Literal":{"Dyn":{"Int":2}}}}})",
       R"(Divide(Edge("a"), I64(2)))"},
      // `^` is written Xor: the bitwise exclusive or
      {R"({"BinaryExpr":{"left":{"Column":"edge.a"},"op":"Xor","right":{"Column":"edge.b"}}})",
       R"(BitXor(Edge("a"), Edge("b")))"},
      // `//` and eq_missing have no operator of their own
      {R"({"BinaryExpr":{"left":{"Column":"edge.a"},"op":"FloorDivide","right":{"Literal":{"Dyn":{"Int":2}}}}})",
       R"(error: unsupported binary op "FloorDivide")"},
      {R"({"BinaryExpr":{"left":{"Column":"edge.a"},"op":"EqValidity","right":{"Literal":{"Dyn":{"Int":2}}}}})",
       R"(error: unsupported binary op "EqValidity")"},
      // str.contains(literal=True), str.contains (regex), starts_with, ends_with
      {R"({"Function":{"input":[{"Column":"edge.s"},{"Literal":{"Scalar":{"String":"x"}}}],"function":{"StringExpr":{"Contains":{"literal":true,"strict":false}}}}})",
       R"(str.Contains(Edge("s"), Str("x")))"},
      {R"({"Function":{"input":[{"Column":"edge.s"},{"Literal":{"Scalar":{"String":"x"}}}],"function":{"StringExpr":{"Contains":{"literal":false,"strict":true}}}}})",
       R"(str.Contains(Edge("s"), Str("x")))"},
      {R"({"Function":{"input":[{"Column":"edge.s"},{"Literal":{"Scalar":{"String":"x"}}}],"function":{"StringExpr":"StartsWith"}}})",
       R"(str.StartsWith(Edge("s"), Str("x")))"},
      {R"({"Function":{"input":[{"Literal":{"Scalar":{"String":"abc"}}},{"Column":"edge.s"}],"function":{"StringExpr":"EndsWith"}}})",
       R"(str.EndsWith(Str("abc"), Edge("s")))"},
      // list.eval(pl.element() * 2)
      {R"({"Eval":{"expr":{"Column":"edge.l"},"evaluation":{"BinaryExpr":{"left":"Element","op":"Multiply","right":{"Literal":{"Dyn":{"Int":2}}}}},"variant":"List"}})",
       R"(list.Eval(Edge("l"), Multiply(Element, I64(2))))"},
      // list.filter(pl.element() > 2) and list.eval(pl.element().filter(pl.element() > 2))
      {R"({"Eval":{"expr":{"Column":"edge.l"},"evaluation":{"Filter":{"input":{"Column":""},"by":{"BinaryExpr":{"left":"Element","op":"Gt","right":{"Literal":{"Dyn":{"Int":2}}}}}}},"variant":"List"}})",
       R"(list.Filter(Edge("l"), Gt(Element, I64(2))))"},
      {R"({"Eval":{"expr":{"Column":"edge.l"},"evaluation":{"Filter":{"input":"Element","by":{"BinaryExpr":{"left":"Element","op":"Gt","right":{"Literal":{"Dyn":{"Int":2}}}}}}},"variant":"List"}})",
       R"(list.Filter(Edge("l"), Gt(Element, I64(2))))"},
      // list.any(), list.all(), list.eval(pl.element().any(ignore_nulls=False))
      {R"({"Eval":{"expr":{"Column":"edge.l"},"evaluation":{"Function":{"input":["Element"],"function":{"Boolean":{"Any":{"ignore_nulls":true}}}}},"variant":"ListAgg"}})",
       R"(list.Any[ignore_nulls=true](Edge("l")))"},
      {R"({"Eval":{"expr":{"Column":"edge.l"},"evaluation":{"Function":{"input":["Element"],"function":{"Boolean":{"All":{"ignore_nulls":false}}}}},"variant":"ListAgg"}})",
       R"(list.All[ignore_nulls=false](Edge("l")))"},
      {R"({"Eval":{"expr":{"Column":"edge.l"},"evaluation":{"Function":{"input":["Element"],"function":{"Boolean":{"Any":{"ignore_nulls":false}}}}},"variant":"List"}})",
       R"(error: unsupported Polars function {"Boolean":{"Any":{"ignore_nulls":false}}})"},
      // list.reverse(), list.unique(maintain_order=True), list.n_unique()
      {R"({"Eval":{"expr":{"Column":"edge.l"},"evaluation":{"Function":{"input":["Element"],"function":"Reverse"}},"variant":"List"}})",
       R"(list.Reverse(Edge("l")))"},
      {R"({"Eval":{"expr":{"Column":"edge.l"},"evaluation":{"Function":{"input":["Element"],"function":{"Unique":true}}},"variant":"List"}})",
       R"(list.Unique(Edge("l")))"},
      {R"({"Eval":{"expr":{"Column":"edge.l"},"evaluation":{"Agg":{"NUnique":"Element"}},"variant":"ListAgg"}})",
       R"(list.NUnique(Edge("l")))"},
      // list.eval(pl.element().sum()) is a one-element list in Polars, not a sum
      {R"({"Eval":{"expr":{"Column":"edge.l"},"evaluation":{"Agg":{"Sum":"Element"}},"variant":"List"}})",
       R"(error: unsupported Polars expression JSON: {"Agg":{"Sum":"Element"}})"},
      // pl.col("edge.a").reverse() outside a list evaluation
      {R"({"Function":{"input":[{"Column":"edge.a"}],"function":"Reverse"}})",
       R"(error: unsupported Polars function "Reverse")"},
      // list.contains(3, nulls_equal=False), list.get(0, null_on_oob=True), list.first()
      {R"({"Function":{"input":[{"Column":"edge.l"},{"Literal":{"Dyn":{"Int":3}}}],"function":{"ListExpr":{"Contains":{"nulls_equal":false}}}}})",
       R"(list.Contains[nulls_equal=false](Edge("l"), I64(3)))"},
      {R"({"Function":{"input":[{"Column":"edge.l"},{"Literal":{"Dyn":{"Int":0}}}],"function":{"ListExpr":{"Get":true}}}})",
       R"(list.Get[null_if_missing=true](Edge("l"), I64(0)))"},
      // list.len(), list.slice(-1), list.gather_every(2)
      {R"({"Function":{"input":[{"Column":"edge.l"}],"function":{"ListExpr":"Length"}}})", R"(list.Length(Edge("l")))"},
      {R"({"Function":{"input":[{"Column":"edge.l"},{"Literal":{"Dyn":{"Int":-1}}},{"Literal":{"Scalar":{"Null":"Null"}}}],"function":{"ListExpr":"Slice"}}})",
       R"(list.Slice[to_end](Edge("l"), I64(-1), Null))"},
      {R"({"Function":{"input":[{"Column":"edge.l"},{"Literal":{"Dyn":{"Int":2}}},{"Literal":{"Dyn":{"Int":0}}}],"function":{"ListExpr":"GatherEvery"}}})",
       R"(list.GatherEvery(Edge("l"), I64(2), I64(0)))"},
      // list.sort(descending=True), list.join(",", ignore_nulls=False)
      {R"({"Function":{"input":[{"Column":"edge.l"}],"function":{"ListExpr":{"Sort":{"descending":true,"nulls_last":false,"multithreaded":true,"maintain_order":false,"limit":null}}}}})",
       R"(list.Sort[descending=true, nulls_last=false](Edge("l")))"},
      {R"({"Function":{"input":[{"Column":"edge.l"},{"Literal":{"Scalar":{"String":","}}}],"function":{"ListExpr":{"Join":false}}}})",
       R"(list.Join[ignore_nulls=false](Edge("l"), Str(",")))"},
      // list.set_union, list.set_symmetric_difference, list.concat, list.to_struct
      {R"({"Function":{"input":[{"Column":"edge.l"},{"Column":"edge.m"}],"function":{"ListExpr":{"SetOperation":"Union"}}}})",
       R"(list.SetOperation[Union](Edge("l"), Edge("m")))"},
      {R"({"Function":{"input":[{"Column":"edge.l"},{"Column":"edge.m"}],"function":{"ListExpr":{"SetOperation":"SymmetricDifference"}}}})",
       R"(list.SetOperation[SymmetricDifference](Edge("l"), Edge("m")))"},
      {R"({"Function":{"input":[{"Column":"edge.l"},{"Column":"edge.m"}],"function":{"ListExpr":"Concat"}}})",
       R"(list.Concat(Edge("l"), Edge("m")))"},
      {R"({"Function":{"input":[{"Column":"edge.l"}],"function":{"ListExpr":{"ToStruct":["a","b"]}}}})",
       R"(list.ToStruct["a", "b"](Edge("l")))"},
      // struct.field, struct.rename_fields, struct.with_fields, struct.json_encode
      {R"({"Function":{"input":[{"Column":"edge.s"}],"function":{"StructExpr":{"FieldByName":"a"}}}})",
       R"(struct.FieldByName["a"](Edge("s")))"},
      {R"({"Function":{"input":[{"Column":"edge.s"}],"function":{"StructExpr":{"RenameFields":["x","y"]}}}})",
       R"(struct.RenameFields["x", "y"](Edge("s")))"},
      {R"({"StructEval":{"expr":{"Column":"edge.s"},"evaluation":[{"Alias":[{"Literal":{"Dyn":{"Int":1}}},"z"]}]}})",
       R"(struct.WithFields["z"](Edge("s"), I64(1)))"},
      {R"({"Function":{"input":[{"Column":"edge.s"}],"function":{"StructExpr":"JsonEncode"}}})",
       R"(struct.JsonEncode(Edge("s")))"},
      // struct.with_fields(pl.field("a") * 2): an unnamed field
      {R"({"StructEval":{"expr":{"Column":"edge.s"},"evaluation":[{"BinaryExpr":{"left":{"Field":["a"]},"op":"Multiply","right":{"Literal":{"Dyn":{"Int":2}}}}}]}})",
       R"(error: unsupported Polars expression JSON: {"Field":["a"]})"},
      // explode(), explode(empty_as_null=False, keep_nulls=False), alias, pl.element()
      {R"({"Explode":{"input":{"Column":"edge.l"},"options":{"empty_as_null":true,"keep_nulls":true}}})",
       R"(list.Explode[empty_as_null=true, keep_nulls=true](Edge("l")))"},
      {R"({"Explode":{"input":{"Column":"edge.l"},"options":{"empty_as_null":false,"keep_nulls":false}}})",
       R"(list.Explode[empty_as_null=false, keep_nulls=false](Edge("l")))"},
      {R"({"Alias":[{"Column":"edge.a"},"x"]})", R"(Alias("x", Edge("a")))"},
      {R"("Element")", "Element"},
  });
}

// pl.lit([1, 2]) and pl.lit(["a", None]): list literals travel as Arrow IPC bytes.
TEST(PolarsJsonTest, ListLiteralsDecodeTheirIpcBytes) {
  // The expected renderings are what the IPC decoder builds from each byte array. The parser only
  // checks the array and passes the bytes on, so these rows exercise the whole path from JSON to
  // list value.
  run_table({
      {R"({"Literal":{"Scalar":{"List":[255,255,255,255,184,0,0,0,4,0,0,0,242,255,255,255,20,0,0,0,4,0,1,0,0,0,10,0,11,0,8,0,10,0,4,0,242,255,255,255,72,0,0,0,16,0,0,0,0,0,10,0,12,0,0,0,4,0,8,0,1,0,0,0,4,0,0,0,244,255,255,255,24,0,0,0,12,0,0,0,8,0,12,0,4,0,8,0,3,0,0,0,91,48,93,0,9,0,0,0,95,80,76,95,70,76,65,71,83,0,0,0,1,0,0,0,4,0,0,0,236,255,255,255,56,0,0,0,32,0,0,0,24,0,0,0,1,2,0,0,16,0,18,0,4,0,16,0,17,0,8,0,0,0,12,0,0,0,0,0,244,255,255,255,64,0,0,0,1,0,0,0,8,0,9,0,4,0,8,0,0,0,0,0,0,0,0,0,0,0,0,0,255,255,255,255,128,0,0,0,4,0,0,0,236,255,255,255,64,0,0,0,0,0,0,0,20,0,0,0,4,0,3,0,12,0,19,0,16,0,18,0,12,0,4,0,234,255,255,255,2,0,0,0,0,0,0,0,60,0,0,0,16,0,0,0,0,0,10,0,20,0,4,0,12,0,16,0,2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,16,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,2,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255,255,255,255,0,0,0,0]}}})",
       "List([I64(1), I64(2)])"},
      {R"({"Literal":{"Scalar":{"List":[255,255,255,255,168,0,0,0,4,0,0,0,242,255,255,255,20,0,0,0,4,0,1,0,0,0,10,0,11,0,8,0,10,0,4,0,242,255,255,255,72,0,0,0,16,0,0,0,0,0,10,0,12,0,0,0,4,0,8,0,1,0,0,0,4,0,0,0,244,255,255,255,24,0,0,0,12,0,0,0,8,0,12,0,4,0,8,0,3,0,0,0,91,48,93,0,9,0,0,0,95,80,76,95,70,76,65,71,83,0,0,0,1,0,0,0,4,0,0,0,236,255,255,255,44,0,0,0,32,0,0,0,24,0,0,0,1,24,0,0,16,0,18,0,4,0,16,0,17,0,8,0,0,0,12,0,0,0,0,0,252,255,255,255,4,0,4,0,0,0,0,0,0,0,0,0,255,255,255,255,152,0,0,0,4,0,0,0,236,255,255,255,128,0,0,0,0,0,0,0,20,0,0,0,4,0,3,0,12,0,19,0,16,0,18,0,12,0,4,0,230,255,255,255,2,0,0,0,0,0,0,0,84,0,0,0,40,0,0,0,20,0,0,0,0,0,14,0,24,0,4,0,12,0,16,0,0,0,20,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,2,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,64,0,0,0,0,0,0,0,32,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,2,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,253,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,97,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255,255,255,255,0,0,0,0]}}})",
       R"(List([Str("a"), Null]))"},
  });
  // the decoder's own failures come back unchanged
  auto truncated = outcome(R"({"Literal":{"Scalar":{"List":[255,255,255,255,184,0]}}})");
  // Only the prefix is compared, because the decoder's message may carry more detail after it, and
  // the test only requires that it is passed through as is.
  EXPECT_TRUE(truncated.starts_with("error: invalid Polars Arrow IPC list literal")) << truncated;
  // An empty byte array must also fail, but only the "error: " prefix is checked, so any decoder
  // wording is accepted.
  EXPECT_EQ(outcome(R"({"Literal":{"Scalar":{"List":[]}}})").substr(0, 7), "error: ");
}

// ---------------------------------------------------------------- accepted forms

TEST(PolarsJsonTest, Columns) {
  // The name is split at its first dot, so "src.a.b" has field "a.b". The text before the dot must
  // be exactly src, dest, edge or state, case included. Only src, dest and edge treat "id"
  // specially, so "state.id" is a State field. The empty name is the list element, and the empty
  // field after "state." is accepted. Names with no dot and non-string names are rejected.
  run_table({
      {R"({"Column":""})", "Element"},
      {R"({"Column":"src.id"})", "SrcId"},
      {R"({"Column":"dest.id"})", "DestId"},
      {R"({"Column":"edge.id"})", "EdgeId"},
      {R"({"Column":"src.a.b"})", R"(Src("a.b"))"},
      {R"({"Column":"dest.x"})", R"(Dest("x"))"},
      {R"({"Column":"edge.src"})", R"(Edge("src"))"},
      {R"({"Column":"state."})", R"(State(""))"},
      {R"({"Column":"state.id"})", R"(State("id"))"},
      {R"({"Column":"src"})", R"(error: column "src" must use scope.field)"},
      {R"({"Column":"a\"b"})", R"(error: column "a\"b" must use scope.field)"},
      {R"({"Column":"node.x"})", R"(error: unknown column scope "node" in "node.x")"},
      {R"({"Column":".x"})", R"(error: unknown column scope "" in ".x")"},
      {R"({"Column":"Src.x"})", R"(error: unknown column scope "Src" in "Src.x")"},
      {R"({"Column":5})", "error: Column must be a string"},
      {R"({"Column":null})", "error: Column must be a string"},
  });
}

TEST(PolarsJsonTest, Literals) {
  // The literal body is looked up under Value, then Scalar, then Dyn. Inside the body, the first
  // member present in a fixed order decides, whatever order the JSON uses. A non-object body or an
  // unknown member is an error, and unknown bodies appear in the message compact with keys sorted.
  // Int and UInt must be JSON integers of the right sign and size, so 1.0 and 1e2 are refused.
  // Float accepts any number but not strings, booleans or null.
  run_table({
      // the body is found under Value, then Scalar, then Dyn
      {R"({"Literal":{"Value":{"Int":1},"Scalar":{"Int":2}}})", "I64(1)"},
      {R"({"Literal":{"Dyn":{"Int":3},"Scalar":{"Int":2}}})", "I64(2)"},
      {R"({"Literal":{"Other":{"Int":1}}})", "error: unsupported literal"},
      {R"({"Literal":5})", "error: unsupported literal"},
      {R"({"Literal":{"Dyn":5}})", "error: literal must be object"},
      {R"({"Literal":{"Dyn":{}}})", "error: unsupported literal {}"},
      {R"({"Literal":{"Dyn":{"b":[1,{"y":2,"x":1}],"a":null}}})", R"(error: unsupported literal {"a":null,"b":[1,{"x":1,"y":2}]})"},
      // member order: String, Boolean, Null, Int, UInt, Float, List, then typed scalars
      {R"({"Literal":{"Dyn":{"String":"s","Boolean":true}}})", R"(Str("s"))"},
      {R"({"Literal":{"Dyn":{"Boolean":false,"Null":1}}})", "Bool(false)"},
      {R"({"Literal":{"Dyn":{"Null":[1,2],"Int":1}}})", "Null"},
      {R"({"Literal":{"Dyn":{"Int":1,"UInt":2}}})", "I64(1)"},
      {R"({"Literal":{"Dyn":{"UInt":2,"Float":1.0}}})", "U64(2)"},
      {R"({"Literal":{"Dyn":{"Float":1.5,"List":7}}})", "F64(1.5)"},
      {R"({"Literal":{"Dyn":{"Int64":5,"Float":1.5}}})", "F64(1.5)"},
      {R"({"Literal":{"Dyn":{"String":1,"Boolean":true}}})", "error: String literal must be string"},
      {R"({"Literal":{"Dyn":{"Boolean":"true"}}})", "error: Boolean literal must be bool"},
      {R"({"Literal":{"Dyn":{"Boolean":1}}})", "error: Boolean literal must be bool"},
      {R"({"Literal":{"Dyn":{"String":"a\u00e9\n"}}})", "Str(\"a\xc3\xa9\\n\")"},
      // integer edges
      {R"({"Literal":{"Dyn":{"Int":9223372036854775807}}})", "I64(9223372036854775807)"},
      {R"({"Literal":{"Dyn":{"Int":0}}})", "I64(0)"},
      {R"({"Literal":{"Dyn":{"Int":-0}}})", "I64(0)"},
      {R"({"Literal":{"Dyn":{"Int":1.0}}})", "error: Int literal must be i64"},
      {R"({"Literal":{"Dyn":{"Int":1e2}}})", "error: Int literal must be i64"},
      {R"({"Literal":{"Dyn":{"Int":"1"}}})", "error: Int literal must be i64"},
      {R"({"Literal":{"Dyn":{"UInt":18446744073709551615}}})", "U64(18446744073709551615)"},
      {R"({"Literal":{"Dyn":{"UInt":0}}})", "U64(0)"},
      {R"({"Literal":{"Dyn":{"UInt":-1}}})", "error: UInt literal must be u64"},
      {R"({"Literal":{"Dyn":{"UInt":18446744073709551616}}})", "error: UInt literal must be u64"},
      {R"({"Literal":{"Dyn":{"UInt":1.0}}})", "error: UInt literal must be u64"},
      {R"({"Literal":{"Dyn":{"UInt":true}}})", "error: UInt literal must be u64"},
      // Float takes any number, integers converted to the nearest double
      {R"({"Literal":{"Dyn":{"Float":3}}})", "F64(3.0)"},
      {R"({"Literal":{"Dyn":{"Float":-3}}})", "F64(-3.0)"},
      {R"({"Literal":{"Dyn":{"Float":1e308}}})", "F64(1e308)"},
      {R"({"Literal":{"Dyn":{"Float":-0.0}}})", "F64(-0.0)"},
      {R"({"Literal":{"Dyn":{"Float":5e-324}}})", "F64(5e-324)"},
      {R"({"Literal":{"Dyn":{"Float":"1.5"}}})", "error: Float literal must be f64"},
      {R"({"Literal":{"Dyn":{"Float":true}}})", "error: Float literal must be f64"},
      // typed scalars keep their signedness
      {R"({"Literal":{"Scalar":{"Int64":9223372036854775808}}})", "error: Int64 literal must be i64"},
      {R"({"Literal":{"Scalar":{"Int8":1.5}}})", "error: Int8 literal must be i64"},
      {R"({"Literal":{"Scalar":{"UInt32":-1}}})", "error: UInt32 literal must be u64"},
      {R"({"Literal":{"Scalar":{"Float32":null}}})", "error: Float32 literal must be f64"},
  });
}

// Integers given to Float round to the nearest double, which has a 53-bit significand.
// 18446744073709551615 (2^64 - 1) rounds up to 2^64. 9007199254740993 (2^53 + 1) lies halfway
// between neighbours and rounds to the even one, 2^53. -2^63 is exact.
TEST(PolarsJsonTest, FloatLiteralFromAnIntegerIsTheNearestDouble) {
  for (auto [text, expected] : {std::pair{"18446744073709551615", 18446744073709551616.0},
                                std::pair{"9007199254740993", 9007199254740992.0},
                                std::pair{"-9223372036854775808", -9223372036854775808.0}}) {
    // The integer text is spliced in as a raw JSON number token, so the reader sees an integer,
    // not a float.
    auto r = parse_polars_json(std::string(R"({"Literal":{"Dyn":{"Float":)") + text + "}}}");
    ASSERT_TRUE(r) << text;
    // get_if yields null when the root is not a literal, and the combined check below keeps the
    // dereference behind that test.
    const auto* literal = r->get_if<E::LiteralNode>();
    // is_f64 confirms the Float member was chosen over any integer kind before the value is
    // compared.
    ASSERT_TRUE(literal && literal->value.is_f64()) << text;
    // Exact equality is intended: the expected values are the rounded doubles, not the written
    // integers.
    EXPECT_EQ(literal->value.as_f64(), expected) << text;
  }
}

// The list bytes must be a JSON array, so a base64-looking string or an object is refused before
// decoding. Each entry must be an unsigned JSON integer: negatives, floats (even 1.0), strings and
// null are refused. An unsigned entry above 255 fails the u8 conversion. Entries are checked front
// to back, so whichever bad entry comes first picks the message.
TEST(PolarsJsonTest, ListLiteralBytesAreCheckedBeforeDecoding) {
  run_table({
      {R"({"Literal":{"Dyn":{"List":"AAEC"}}})", "error: List literal must be an Arrow IPC byte array"},
      {R"({"Literal":{"Dyn":{"List":{"0":1}}}})", "error: List literal must be an Arrow IPC byte array"},
      {R"({"Literal":{"Dyn":{"List":[0,256]}}})",
       "error: Arrow IPC byte array entries must fit in u8: out of range integral type conversion attempted"},
      {R"({"Literal":{"Dyn":{"List":[18446744073709551615]}}})",
       "error: Arrow IPC byte array entries must fit in u8: out of range integral type conversion attempted"},
      {R"({"Literal":{"Dyn":{"List":[-1]}}})", "error: Arrow IPC byte array entries must be unsigned integers"},
      {R"({"Literal":{"Dyn":{"List":[1.5]}}})", "error: Arrow IPC byte array entries must be unsigned integers"},
      {R"({"Literal":{"Dyn":{"List":[1.0]}}})", "error: Arrow IPC byte array entries must be unsigned integers"},
      {R"({"Literal":{"Dyn":{"List":["1"]}}})", "error: Arrow IPC byte array entries must be unsigned integers"},
      {R"({"Literal":{"Dyn":{"List":[null]}}})", "error: Arrow IPC byte array entries must be unsigned integers"},
      // entries are checked in order: the first bad one decides
      {R"({"Literal":{"Dyn":{"List":[256,-1]}}})",
       "error: Arrow IPC byte array entries must fit in u8: out of range integral type conversion attempted"},
      {R"({"Literal":{"Dyn":{"List":[-1,256]}}})", "error: Arrow IPC byte array entries must be unsigned integers"},
  });
  // the u8 failure is a context over the conversion failure
  auto r = parse_polars_json(R"({"Literal":{"Dyn":{"List":[300]}}})");
  // 300 is unsigned but above 255, so the failure comes from the integral conversion and is then
  // wrapped.
  ASSERT_FALSE(r);
  // message() holds only the innermost conversion text, without the context.
  EXPECT_EQ(r.error().message(), "out of range integral type conversion attempted");
  // context() is a list of outer notes. Here it has exactly one, the u8 note, which to_string
  // writes before the message.
  EXPECT_EQ(r.error().context(), std::vector<std::string>{"Arrow IPC byte array entries must fit in u8"});
}

// Found by fuzzing: 617 bytes of IPC describing a large_list<struct<>> whose
// last offset is 4194304768. struct<> needs no buffers, so the batch
// validates, and decoding it asks for billions of values. Enable once the
// list literal decoder bounds what it builds.
TEST(PolarsJsonTest, HugeListLiteralFromFewBytesFailsCleanly) {
  // Adjacent raw string literals are joined by the compiler into one comma-separated list of byte
  // values, inserted between the brackets below.
  std::string bytes =
      R"(255,255,255,255,232,0,0,0,4,0,0,0,242,255,255,255,20,0,0,0,4,0,1,0,0,0,10,0,11,0,8,0,10,0,4,0,242,)"
      R"(255,255,255,72,0,0,0,16,0,0,0,0,0,10,0,12,0,0,0,4,0,8,0,1,0,0,0,4,0,0,0,244,255,255,255,24,0,0,0,12,)"
      R"(0,0,0,8,0,12,0,4,0,8,0,3,0,0,0,91,48,93,0,9,0,0,0,95,80,76,95,70,76,65,71,83,0,0,0,1,0,0,0,4,0,0,0,)"
      R"(208,255,255,255,104,0,0,0,92,0,0,0,8,0,0,0,166,21,0,0,1,0,0,0,4,0,0,0,236,255,255,255,56,0,0,0,32,0,)"
      R"(0,0,24,0,0,0,1,13,0,0,16,0,18,0,4,0,16,0,17,0,8,0,0,0,12,0,0,0,0,0,244,255,255,255,0,0,1,0,64,0,0,0,)"
      R"(8,0,9,0,4,0,8,0,4,0,0,0,105,116,101,109,0,0,0,0,252,255,255,255,4,0,4,0,0,0,0,0,0,0,0,0,0,0,0,0,255,)"
      R"(255,255,255,176,0,0,0,4,0,0,0,236,255,255,255,192,0,0,0,0,0,0,0,20,0,0,0,4,0,3,0,12,0,19,64,16,0,18,)"
      R"(0,12,0,4,0,234,255,255,255,3,0,0,0,0,0,0,0,92,0,0,0,16,0,0,0,0,0,10,0,20,0,4,0,12,0,16,0,4,0,0,0,0,)"
      R"(0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,64,0,0,0,0,0,0,0,32,0,0,0,0,0,0,0,128,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,)"
      R"(128,0,0,0,0,0,0,0,24,0,0,0,0,0,0,0,0,0,0,0,2,0,0,0,3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,3,0,0,0,157,0,0,)"
      R"(0,0,0,0,0,0,0,0,0,0,253,0,0,9,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,)"
      R"(0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,3,)"
      R"(0,250,0,0,0,0,0,0,0,0,0,252,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,)"
      R"(0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255,)"
      R"(255,255,255,0,0,0,0)";
  // The bytes go under Scalar.List, the same path Polars uses for list literals in the IPC test
  // above.
  auto r = parse_polars_json(R"({"Literal":{"Scalar":{"List":[)" + bytes + "]}}}");
  ASSERT_FALSE(r);
  // The parse must fail, and its message must start with the size refusal rather than any other
  // decoder error.
  EXPECT_TRUE(r.error().to_string().starts_with("Polars Arrow IPC list literal is too large")) << r.error().to_string();
}

// Operator names are matched exactly and case-sensitively, so "divide" is refused, while both
// Divide and Polars' TrueDivide reach the Divide operator. Cast needs its dtype wrapped as
// {"Literal": name}: Int8 maps to CastInt, UInt16 to CastUInt, and both Utf8 and String to
// CastString. A bare dtype string is refused. Tw.MaskIfAny takes its third input from "then" or,
// failing that, "then_value".
TEST(PolarsJsonTest, ScalarForms) {
  run_table({
      // every binary op name of the table
      {R"({"BinaryExpr":{"op":"Or","left":{"Column":"edge.a"},"right":{"Column":"edge.b"}}})",
       R"(Or(Edge("a"), Edge("b")))"},
      {R"({"BinaryExpr":{"op":"GtEq","left":{"Column":"edge.a"},"right":"Element"}})", R"(GtEq(Edge("a"), Element))"},
      {R"({"BinaryExpr":{"op":"Divide","left":{"Column":"edge.a"},"right":{"Column":"edge.b"}}})",
       R"(Divide(Edge("a"), Edge("b")))"},
      {R"({"BinaryExpr":{"op":"BitXor","left":{"Column":"edge.a"},"right":{"Column":"edge.b"}}})",
       R"(BitXor(Edge("a"), Edge("b")))"},
      {R"({"BinaryExpr":{"op":"divide","left":{"Column":"edge.a"},"right":{"Column":"edge.b"}}})",
       R"(error: unsupported binary op "divide")"},
      {R"({"Cast":{"dtype":{"Literal":"Boolean"},"expr":{"Column":"edge.a"}}})", R"(CastBool(Edge("a")))"},
      {R"({"Cast":{"dtype":{"Literal":"Int8"},"expr":{"Column":"edge.a"}}})", R"(CastInt(Edge("a")))"},
      {R"({"Cast":{"dtype":{"Literal":"UInt16"},"expr":{"Column":"edge.a"}}})", R"(CastUInt(Edge("a")))"},
      {R"({"Cast":{"dtype":{"Literal":"Float64"},"expr":{"Column":"edge.a"}}})", R"(CastFloat(Edge("a")))"},
      {R"({"Cast":{"dtype":{"Literal":"Utf8"},"expr":{"Column":"edge.a"}}})", R"(CastString(Edge("a")))"},
      {R"({"Cast":{"dtype":{"Literal":"String"},"expr":{"Column":"edge.a"}}})", R"(CastString(Edge("a")))"},
      {R"({"Cast":{"dtype":{"Literal":"Int128"},"expr":{"Column":"edge.a"}}})",
       R"(error: unsupported cast dtype "Int128")"},
      {R"({"Cast":{"dtype":"Int64","expr":{"Column":"edge.a"}}})", "error: only literal cast dtypes are supported"},
      {R"({"Tw":{"MaskIfAny":{"value":{"Column":"edge.a"},"mask":{"Column":"edge.m"},"then":{"Literal":{"Dyn":{"Int":0}}}}}})",
       R"(MaskIfAny(Edge("a"), Edge("m"), I64(0)))"},
      {R"({"Tw":{"MaskIfAny":{"value":{"Column":"edge.a"},"mask":{"Column":"edge.m"},"then_value":{"Literal":{"Dyn":{"Int":0}}}}}})",
       R"(MaskIfAny(Edge("a"), Edge("m"), I64(0)))"},
      // "then" wins over "then_value"
      {R"({"Tw":{"MaskIfAny":{"value":{"Column":"edge.a"},"mask":{"Column":"edge.m"},"then":{"Column":"edge.t"},"then_value":5}}})",
       R"(MaskIfAny(Edge("a"), Edge("m"), Edge("t")))"},
  });
}

// String ListExpr forms name a kind directly, while object forms carry options. An option of the
// wrong JSON kind falls back to a default rather than failing: nulls_equal and ignore_nulls
// default to true, Get's null_if_missing to false, Sort's unset flags to false, and Explode's
// flags to true. Object forms are matched in a fixed key order, whatever order the JSON uses.
TEST(PolarsJsonTest, ListAndStructForms) {
  // Wraps a ListExpr value in a Function with the single input edge.l, so each row only varies the
  // function part.
  auto fn = [](std::string list_expr) {
    return R"({"Function":{"input":[{"Column":"edge.l"}],"function":{"ListExpr":)" + list_expr + "}}}";
  };
  run_table({
      {fn(R"("Reverse")"), R"(list.Reverse(Edge("l")))"},
      {fn(R"("NUnique")"), R"(list.NUnique(Edge("l")))"},
      {fn(R"("Shift")"), R"(list.Shift(Edge("l")))"},
      {fn(R"("length")"), R"(error: unsupported Polars list function "length")"},
      {fn(R"({"Contains":{}})"), R"(list.Contains[nulls_equal=true](Edge("l")))"},
      {fn(R"({"Contains":{"nulls_equal":1}})"), R"(list.Contains[nulls_equal=true](Edge("l")))"},
      {fn(R"({"Get":null})"), R"(list.Get[null_if_missing=false](Edge("l")))"},
      {fn(R"({"Unique":"whatever"})"), R"(list.Unique(Edge("l")))"},
      {fn(R"({"Sort":{"nulls_last":true}})"), R"(list.Sort[descending=false, nulls_last=true](Edge("l")))"},
      {fn(R"({"Sort":true})"), R"(error: unsupported Polars list function {"Sort":true})"},
      {fn(R"({"SetOperation":"Intersection"})"), R"(list.SetOperation[Intersection](Edge("l")))"},
      {fn(R"({"SetOperation":"Difference"})"), R"(list.SetOperation[Difference](Edge("l")))"},
      {fn(R"({"SetOperation":"Xor"})"), R"(error: unsupported list set operation "Xor")"},
      {fn(R"({"SetOperation":1})"), R"(error: unsupported Polars list function {"SetOperation":1})"},
      {fn(R"({"Join":"yes"})"), R"(list.Join[ignore_nulls=true](Edge("l")))"},
      {fn(R"({"ToStruct":[]})"), R"(list.ToStruct[](Edge("l")))"},
      {fn(R"({"ToStruct":["a",1]})"), "error: ToStruct field names must be strings"},
      {fn(R"({"ToStruct":"a"})"), R"(error: unsupported Polars list function {"ToStruct":"a"})"},
      // object forms are tried in order: Contains before Get before Unique ...
      {fn(R"({"Get":true,"Contains":{}})"), R"(list.Contains[nulls_equal=true](Edge("l")))"},
      {fn(R"({"Unique":1,"Get":true})"), R"(list.Get[null_if_missing=true](Edge("l")))"},
      {fn("5"), "error: ListExpr must be string or object"},
      {fn("null"), "error: ListExpr must be string or object"},
      // a bare Filter filters the current element
      {R"({"Filter":{"input":{"Column":"edge.x"},"by":{"Column":"edge.b"}}})", R"(list.Filter(Element, Edge("b")))"},
      // a StructEval of several fields keeps names and inputs aligned
      {R"({"StructEval":{"expr":{"Column":"edge.s"},"evaluation":[{"Alias":[{"Column":"edge.a"},"x"]},{"Alias":[{"Alias":[{"Column":"edge.b"},"in"]},"y"]}]}})",
       R"(struct.WithFields["x", "y"](Edge("s"), Edge("a"), Alias("in", Edge("b"))))"},
      {R"({"StructEval":{"expr":{"Column":"edge.s"},"evaluation":[]}})", R"(struct.WithFields[](Edge("s")))"},
      {R"({"Function":{"input":[{"Column":"edge.s"}],"function":{"StructExpr":{"RenameFields":["x",null]}}}})",
       "error: RenameFields names must be strings"},
      {R"({"Function":{"input":[],"function":{"StructExpr":{"FieldByName":1}}}})",
       R"(error: unsupported Polars struct function {"FieldByName":1})"},
      {R"({"Function":{"input":[],"function":{"StructExpr":"PrefixFields"}}})",
       R"(error: unsupported Polars struct function "PrefixFields")"},
      // functions with no inputs at all are built as they are
      {R"({"Function":{"input":[],"function":{"ListExpr":"Concat"}}})", "list.Concat()"},
      {R"({"Explode":{"input":{"Column":"edge.l"}}})", R"(list.Explode[empty_as_null=true, keep_nulls=true](Edge("l")))"},
      {R"({"Explode":{"input":{"Column":"edge.l"},"options":{"keep_nulls":false,"empty_as_null":0}}})",
       R"(list.Explode[empty_as_null=true, keep_nulls=false](Edge("l")))"},
      {R"({"Explode":{"input":{"Column":"edge.l"},"options":[false]}})",
       R"(list.Explode[empty_as_null=true, keep_nulls=true](Edge("l")))"},
  });
}

// list.slice(offset) as Polars writes it: the length is a Null literal.
// Only that literal means "to the end"; any other length expression is
// evaluated (and fails when it gives Null).
TEST(PolarsJsonTest, SliceWithoutLength) {
  // The length text is appended after the offset and brings its own leading comma. Passing ""
  // therefore gives a two-input Slice with no length at all.
  auto slice = [](std::string length) {
    return R"({"Function":{"input":[{"Column":"edge.l"},{"Literal":{"Dyn":{"Int":1}}})" + length +
           R"(],"function":{"ListExpr":"Slice"}}})";
  };
  // Only a direct Null literal sets to_end. A Null wrapped in an Alias, a column or an integer
  // stays an ordinary length input.
  run_table({
      {slice(R"(,{"Literal":{"Scalar":{"Null":"Null"}}})"), R"(list.Slice[to_end](Edge("l"), I64(1), Null))"},
      {slice(R"(,{"Literal":{"Dyn":{"Int":2}}})"), R"(list.Slice(Edge("l"), I64(1), I64(2)))"},
      {slice(R"(,{"Column":"edge.n"})"), R"(list.Slice(Edge("l"), I64(1), Edge("n")))"},
      {slice(R"(,{"Alias":[{"Literal":{"Scalar":{"Null":"Null"}}},"n"]})"),
       R"(list.Slice(Edge("l"), I64(1), Alias("n", Null)))"},
      {slice(""), R"(list.Slice(Edge("l"), I64(1)))"},
  });
}

// Polars reads str.contains patterns as regular expressions unless
// literal=True; patterns are matched literally here, so a literal pattern
// whose meaning differs is refused.
TEST(PolarsJsonTest, ContainsRefusesRegexPatterns) {
  // Builds a two-input str.contains call: the pattern expression is spliced in as the second input
  // and the options object into the Contains member.
  auto contains = [](std::string pattern, std::string options) {
    return R"({"Function":{"input":[{"Column":"edge.s"},)" + pattern +
           R"(],"function":{"StringExpr":{"Contains":)" + options + "}}}}";
  };
  // The text is spliced in raw, so callers pass JSON-escaped text. For example, the C++ literal
  // "a\\\\d" becomes a\\d in the JSON, which reads as a, one backslash, d.
  auto lit = [](std::string text) { return R"({"Literal":{"Scalar":{"String":")" + text + R"("}}})"; };
  // The options Polars writes for a regular-expression match.
  const std::string regex = R"({"literal":false,"strict":true})";
  // The options Polars writes for literal=True.
  const std::string literal = R"({"literal":true,"strict":false})";
  // Builds the full refusal text around the pattern as debug_quote shows it.
  auto refused = [](std::string shown) {
    return "error: str.contains pattern " + shown +
           " is read by Polars as a regular expression, which kernels do not support; pass literal=True for a "
           "literal match";
  };
  // A pattern is refused only when it is a string literal, reached directly or through an Alias,
  // that contains regular-expression syntax, and the options do not say literal:true. Empty
  // options count as regular expression. Plain text passes even under regex options, because both
  // readings match the same strings. Column patterns and the bare "Contains" string form are not
  // checked. StartsWith never is.
  run_table({
      {contains(lit("^a"), regex), refused(R"("^a")")},
      {contains(lit("a\\\\d"), regex), refused(R"("a\\d")")},
      {contains(R"({"Alias":[)" + lit("x|y") + R"(,"p"]})", regex), refused(R"("x|y")")},
      {contains(lit("^a"), "{}"), refused(R"("^a")")},  // Polars' default is a regular expression
      {contains(lit("^a"), literal), R"(str.Contains(Edge("s"), Str("^a")))"},
      {contains(lit("plain text"), regex), R"(str.Contains(Edge("s"), Str("plain text")))"},
      {contains(R"({"Column":"edge.p"})", regex), R"(str.Contains(Edge("s"), Edge("p")))"},
      {R"({"Function":{"input":[{"Column":"edge.s"},)" + lit("^a") + R"(],"function":{"StringExpr":"Contains"}}})",
       R"(str.Contains(Edge("s"), Str("^a")))"},
      {R"({"Function":{"input":[{"Column":"edge.s"},)" + lit("^a") +
           R"(],"function":{"StringExpr":"StartsWith"}}})",
       R"(str.StartsWith(Edge("s"), Str("^a")))"},
  });
}

// Error notes name the failing expression in the form a Polars user wrote.
TEST(ShortFormTest, WritesExpressionsBackAsPolars) {
  // Parses and renders with short_form under a byte limit, or returns the error text. The default
  // 160 is large enough that none of the short samples below are cut.
  auto text = [](std::string json, size_t limit = 160) {
    auto parsed = parse_polars_json(json);
    return parsed ? short_form(*parsed, limit) : "error: " + parsed.error().to_string();
  };
  // Shared pieces: the column edge.w, the integer 5, and the comparison built from them, reused
  // inside the ternary case.
  const std::string w = R"({"Column":"edge.w"})";
  const std::string five = R"({"Literal":{"Dyn":{"Int":5}}})";
  const std::string lt = R"({"BinaryExpr":{"left":)" + w + R"(,"op":"Lt","right":)" + five + "}}";
  // Binary operators come back in Python operator syntax, parenthesised, with columns written as
  // col("...").
  EXPECT_EQ(text(lt), R"((col("edge.w") < 5))");
  // The ternary is written as a when/then/otherwise chain. The Null falsy branch appears as None,
  // and the quote inside the string is escaped again.
  EXPECT_EQ(text(R"({"Ternary":{"predicate":)" + lt + R"(,"truthy":{"Literal":{"Scalar":{"String":"a\"b"}}},)" +
                 R"("falsy":{"Literal":{"Scalar":{"Null":"Null"}}}}})"),
            R"(pl.when((col("edge.w") < 5)).then("a\"b").otherwise(None))");
  // The Null length of a slice is written back as None.
  EXPECT_EQ(text(R"({"Function":{"input":[{"Column":"edge.l"},{"Literal":{"Dyn":{"Int":1}}},)"
                 R"({"Literal":{"Scalar":{"Null":"Null"}}}],"function":{"ListExpr":"Slice"}}})"),
            R"(col("edge.l").list.slice(1, None))");
  EXPECT_EQ(text(R"({"Function":{"input":[{"Column":"state.x"}],"function":{"Boolean":"IsNull"}}})"),
            R"(col("state.x").is_null())");
  // A Float32 cast is written as pl.Float64, because both dtypes parse to the same CastFloat
  // operator and the tree does not keep which one was written.
  EXPECT_EQ(text(R"({"Cast":{"expr":{"Column":"src.id"},"dtype":{"Literal":"Float32"}}})"),
            R"(col("src.id").cast(pl.Float64))");
  // A with_fields entry is written as the value followed by its alias.
  EXPECT_EQ(text(R"({"StructEval":{"expr":{"Column":"edge.s"},"evaluation":[{"Alias":[{"Literal":{"Scalar":)"
                 R"({"Float":2.5}}},"x"]}]}})"),
            R"(col("edge.s").struct.with_fields(2.5.alias("x")))");
  // long texts are cut, never inside a UTF-8 character
  std::string sum = w;
  // Nests 40 Plus operations, each adding the string "é", which is two bytes in UTF-8, so the
  // rendered text is far longer than the limits tested below.
  for (int i = 0; i < 40; ++i) sum = R"({"BinaryExpr":{"left":)" + sum + R"(,"op":"Plus","right":{"Literal":{"Scalar":{"String":"é"}}}}})";
  // Walks the text one UTF-8 sequence at a time. The lead byte sets the length: under 0x80 one
  // byte, 0xC0–0xDF two, 0xE0–0xEF three, 0xF0 and above four. A continuation byte at a lead
  // position, or a sequence running past the end, means a character was cut.
  auto whole_characters = [](std::string_view t) {
    for (size_t i = 0; i < t.size();) {
      auto b = static_cast<unsigned char>(t[i]);
      // Only lead bytes are classified here. The continuation bytes they cover are skipped without
      // being checked.
      size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
      if (n == 0 || i + n > t.size()) return false;
      i += n;
    }
    return true;
  };
  // Stepping the limit through 20 values moves the cut point across several two-byte characters,
  // so some of these limits fall inside a character and force the cutter to back off.
  for (size_t limit = 40; limit < 60; ++limit) {
    auto cut = text(sum, limit);
    // ASSERT stops this limit's checks early when no cut marker is found, since the length bound
    // below assumes one.
    ASSERT_TRUE(cut.ends_with("...")) << cut;
    // The kept text may use up to limit bytes and the "..." marker adds three more, so 40 allows
    // at most 43.
    EXPECT_LE(cut.size(), limit + 3);
    EXPECT_TRUE(whole_characters(cut)) << limit << ": " << cut;
  }
}

// A whole-list shape is recognised only when the inner function has exactly one input and that
// input is the element, written "Element" or as the empty column. Any other input, a second input
// or an extra function key falls back to ordinary function parsing, which refuses it. Agg shapes
// count only under ListAgg, and Function shapes only under List.
TEST(PolarsJsonTest, WholeListShapesNeedExactlyTheElement) {
  // Wraps an evaluation and a variant in an Eval over edge.l.
  auto eval = [](std::string evaluation, std::string variant) {
    return R"({"Eval":{"expr":{"Column":"edge.l"},"evaluation":)" + evaluation + R"(,"variant":")" + variant + "\"}}";
  };
  run_table({
      {eval(R"({"Function":{"input":[{"Column":""}],"function":"Reverse"}})", "List"), R"(list.Reverse(Edge("l")))"},
      {eval(R"({"Function":{"input":[{"Column":"edge.x"}],"function":"Reverse"}})", "List"),
       R"(error: unsupported Polars function "Reverse")"},
      {eval(R"({"Function":{"input":["Element","Element"],"function":"Reverse"}})", "List"),
       R"(error: unsupported Polars function "Reverse")"},
      {eval(R"({"Function":{"input":["Element"],"function":{"Unique":true,"Other":1}}})", "List"),
       R"(error: unsupported Polars function {"Other":1,"Unique":true})"},
      {eval(R"({"Agg":{"NUnique":{"Column":"edge.x"}}})", "ListAgg"), "error: ListAgg must contain a Function"},
      // a whole-list shape under the other variant keeps that variant's rules
      {eval(R"({"Agg":{"NUnique":"Element"}})", "List"),
       R"(error: unsupported Polars expression JSON: {"Agg":{"NUnique":"Element"}})"},
      {eval(R"({"Function":{"input":["Element"],"function":"Reverse"}})", "ListAgg"),
       R"(error: unsupported ListAgg expression {"Function":{"function":"Reverse","input":["Element"]}})"},
  });
}

// ---------------------------------------------------------------- dispatch and errors

TEST(PolarsJsonTest, TopLevelDispatch) {
  // The root must be a JSON object, except for the exact string "Element", so "element", "Column",
  // numbers, null, arrays and booleans are all refused alike. Among expression keys, the first one
  // in the parser's fixed order decides: Column before Literal, Cast before Alias, Filter before
  // Explode, Ternary before Function. A BinaryExpr, Cast or Alias of the wrong JSON kind is
  // skipped so a later key can match, but a wrong-kind Ternary is an error. Unknown objects appear
  // in the message compact with keys sorted.
  run_table({
      {R"("element")", "error: expected expression object"},
      {R"("Column")", "error: expected expression object"},
      {"5", "error: expected expression object"},
      {"null", "error: expected expression object"},
      {"[]", "error: expected expression object"},
      {"true", "error: expected expression object"},
      {"{}", "error: unsupported Polars expression JSON: {}"},
      // the first key in the fixed order decides, whatever the document order
      {R"({"Literal":{"Dyn":{"Int":1}},"Column":"edge.a"})", R"(Edge("a"))"},
      {R"({"Alias":[{"Column":"edge.a"},"x"],"Cast":{"dtype":{"Literal":"Int64"},"expr":{"Column":"edge.b"}}})",
       R"(CastInt(Edge("b")))"},
      {R"({"Explode":{"input":{"Column":"edge.l"}},"Filter":{"by":{"Column":"edge.b"}}})",
       R"(list.Filter(Element, Edge("b")))"},
      {R"({"Ternary":5,"Function":{}})", "error: Ternary must be an object"},
      // BinaryExpr, Cast and Alias of the wrong kind are skipped
      {R"({"BinaryExpr":1,"Ternary":{"predicate":{"Column":"edge.a"},"truthy":"Element","falsy":"Element"}})",
       R"(Ternary(Edge("a"), Element, Element))"},
      {R"({"BinaryExpr":[],"Cast":"x","Alias":{}})",
       R"(error: unsupported Polars expression JSON: {"Alias":{},"BinaryExpr":[],"Cast":"x"})"},
      {R"({"Cast":null,"Alias":[{"Column":"edge.a"},"n"]})", R"(Alias("n", Edge("a")))"},
      // the message carries the whole object, members sorted, compact
      {R"({ "b" : [1, 2.5, "x"], "a" : {"z": null, "y": true} })",
       R"(error: unsupported Polars expression JSON: {"a":{"y":true,"z":null},"b":[1,2.5,"x"]})"},
  });
}

TEST(PolarsJsonTest, EveryConstructMessage) {
  // Each construct reports its own missing or wrong-kind member. Alias is checked as a two-input
  // function, hence "expected 2 function inputs". A variant that is not a string reads as missing.
  // ListAgg requires a Function object that has a function member, and for Any and All it reads
  // only the Boolean member, never the inputs. An ignore_nulls that is not a boolean defaults to
  // true.
  run_table({
      {R"({"BinaryExpr":{"left":{"Column":"edge.a"},"right":{"Column":"edge.b"}}})", "error: binary op must be a string"},
      {R"({"BinaryExpr":{"op":5}})", "error: binary op must be a string"},
      {R"({"BinaryExpr":{"op":"Plus","right":{"Column":"edge.b"}}})", "error: BinaryExpr missing left"},
      {R"({"BinaryExpr":{"op":"Plus","left":{"Column":"edge.b"}}})", "error: BinaryExpr missing right"},
      {R"({"Cast":{"expr":{"Column":"edge.a"}}})", "error: Cast missing dtype"},
      {R"({"Cast":{"dtype":{"Literal":"Int64"}}})", "error: Cast missing expr"},
      {R"({"Alias":[{"Column":"edge.a"},"x","y"]})", "error: expected 2 function inputs, got 3"},
      {R"({"Alias":[]})", "error: expected 2 function inputs, got 0"},
      {R"({"Alias":[{"Column":"edge.a"},5]})", "error: Alias name must be a string"},
      {R"({"Ternary":[]})", "error: Ternary must be an object"},
      {R"({"Ternary":{"truthy":"Element","falsy":"Element"}})", "error: Ternary missing predicate"},
      {R"({"Ternary":{"predicate":"Element","falsy":"Element"}})", "error: Ternary missing truthy"},
      {R"({"Ternary":{"predicate":"Element","truthy":"Element"}})", "error: Ternary missing falsy"},
      {R"({"Tw":"MaskIfAny"})", "error: Tw expression must be an object"},
      {R"({"Tw":{"Other":{}}})", "error: unsupported Tw expression"},
      {R"({"Tw":{"MaskIfAny":[]}})", "error: MaskIfAny expression must be an object"},
      {R"({"Tw":{"MaskIfAny":{"mask":"Element","then":"Element"}}})", "error: MaskIfAny missing value"},
      {R"({"Tw":{"MaskIfAny":{"value":"Element","then":"Element"}}})", "error: MaskIfAny missing mask"},
      {R"({"Tw":{"MaskIfAny":{"value":"Element","mask":"Element"}}})", "error: MaskIfAny missing then"},
      {R"({"Function":[]})", "error: Function must be an object"},
      {R"({"Function":{"function":{"ListExpr":"Sum"}}})", "error: Function missing input array"},
      {R"({"Function":{"input":{},"function":{"ListExpr":"Sum"}}})", "error: Function missing input array"},
      {R"({"Function":{"input":[]}})", "error: Function missing function"},
      {R"({"Function":{"input":["Element"],"function":{"Boolean":"Not"}}})", "Not(Element)"},
      {R"({"Function":{"input":[],"function":{"Boolean":"IsNull"}}})", "error: expected 1 function inputs, got 0"},
      {R"({"Function":{"input":[],"function":{"Boolean":"IsNan"}}})",
       R"(error: unsupported Polars function {"Boolean":"IsNan"})"},
      {R"({"Function":{"input":[],"function":{"StringExpr":"Lowercase"}}})",
       R"(error: unsupported Polars function {"StringExpr":"Lowercase"})"},
      {R"({"Function":{"input":[],"function":"Abs"}})", R"(error: unsupported Polars function "Abs")"},
      {R"({"Eval":[]})", "error: Eval must be an object"},
      {R"({"Eval":{"evaluation":"Element","variant":"List"}})", "error: Eval missing expr"},
      {R"({"Eval":{"expr":"Element","variant":"List"}})", "error: Eval missing evaluation"},
      {R"({"Eval":{"expr":"Element","evaluation":"Element"}})", "error: Eval missing variant"},
      {R"({"Eval":{"expr":"Element","evaluation":"Element","variant":3}})", "error: Eval missing variant"},
      {R"({"Eval":{"expr":"Element","evaluation":"Element","variant":"Array"}})",
       R"(error: unsupported Eval variant "Array")"},
      {R"({"Eval":{"expr":"Element","evaluation":"Element","variant":"ListAgg"}})",
       "error: ListAgg must contain a Function"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Function":[]},"variant":"ListAgg"}})",
       "error: ListAgg must contain a Function"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Function":{"input":[]}},"variant":"ListAgg"}})",
       "error: ListAgg must contain a Function"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Function":{"function":{"Boolean":{"Any":true}}}},"variant":"ListAgg"}})",
       R"(error: unsupported ListAgg expression {"Function":{"function":{"Boolean":{"Any":true}}}})"},
      // All is looked for before Any; the function's inputs are not read
      {R"({"Eval":{"expr":"Element","evaluation":{"Function":{"input":5,"function":{"Boolean":{"Any":{},"All":{"ignore_nulls":false}}}}},"variant":"ListAgg"}})",
       "list.All[ignore_nulls=false](Element)"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Function":{"function":{"Boolean":{"Any":{"ignore_nulls":"no"}}}}},"variant":"ListAgg"}})",
       "list.Any[ignore_nulls=true](Element)"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Filter":5},"variant":"List"}})", "error: Filter must be an object"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Filter":{"input":"Element"}},"variant":"List"}})",
       "error: Filter missing by"},
      {R"({"Filter":[]})", "error: Filter must be an object"},
      {R"({"StructEval":1})", "error: StructEval must be an object"},
      {R"({"StructEval":{"evaluation":[]}})", "error: StructEval missing expr"},
      {R"({"StructEval":{"expr":"Element"}})", "error: StructEval missing evaluation"},
      {R"({"StructEval":{"expr":"Element","evaluation":{}}})", "error: StructEval missing evaluation"},
      {R"({"StructEval":{"expr":"Element","evaluation":[{"Column":"edge.x"}]}})",
       "error: StructEval fields must be aliases"},
      {R"({"Explode":"x"})", "error: Explode must be an object"},
      {R"({"Explode":{"options":{}}})", "error: Explode missing input"},
  });
}

// The first failure in document order is the one reported: an operator's
// own errors come before any of its inputs, inputs go front to back.
TEST(PolarsJsonTest, FirstErrorWins) {
  // bad is a column name with no scope, so every row where it is actually parsed reports bad_msg.
  // The other rows show that an operator's own checks (function name, input count, op name, dtype,
  // alias name, Eval variant) come first. Among inputs, the first bad one in order wins, as in the
  // Concat row, where the later "x.y" is never reached.
  const std::string bad = R"({"Column":"bad"})";
  const std::string bad_msg = R"(error: column "bad" must use scope.field)";
  run_table({
      {R"({"Function":{"input":[)" + bad + R"(],"function":{"ListExpr":"Nope"}}})",
       R"(error: unsupported Polars list function "Nope")"},
      {R"({"Function":{"input":[)" + bad + R"(],"function":{"ListExpr":{"ToStruct":[1]}}}})",
       "error: ToStruct field names must be strings"},
      {R"({"Function":{"input":[)" + bad + R"(],"function":{"StructExpr":"Nope"}}})",
       R"(error: unsupported Polars struct function "Nope")"},
      {R"({"Function":{"input":[)" + bad + R"(,)" + bad + R"(],"function":{"Boolean":"Not"}}})",
       "error: expected 1 function inputs, got 2"},
      {R"({"Function":{"input":[)" + bad + R"(],"function":"Abs"}})", R"(error: unsupported Polars function "Abs")"},
      {R"({"Function":{"input":[{"Column":"edge.a"},)" + bad + R"(,{"Column":"x.y"}],"function":{"ListExpr":"Concat"}}})",
       bad_msg},
      {R"({"Function":{"function":{"ListExpr":"Nope"}}})", "error: Function missing input array"},
      {R"({"BinaryExpr":{"op":"Pow","left":)" + bad + "}}", R"(error: unsupported binary op "Pow")"},
      {R"({"BinaryExpr":{"op":"Plus","left":)" + bad + "}}", bad_msg},
      {R"({"BinaryExpr":{"op":"Plus","left":{"Column":"edge.a"},"right":)" + bad + "}}", bad_msg},
      {R"({"Cast":{"dtype":{"Literal":"Date"},"expr":)" + bad + "}}", R"(error: unsupported cast dtype "Date")"},
      {R"({"Cast":{"expr":)" + bad + "}}", "error: Cast missing dtype"},
      {R"({"Alias":[)" + bad + R"(,1]})", "error: Alias name must be a string"},
      {R"({"Alias":[)" + bad + R"(,"n"]})", bad_msg},
      {R"({"Ternary":{"predicate":)" + bad + "}}", bad_msg},
      {R"({"Ternary":{"predicate":{"Column":"edge.a"},"truthy":)" + bad + "}}", bad_msg},
      {R"({"Tw":{"MaskIfAny":{"value":)" + bad + "}}}", bad_msg},
      // the Eval's list comes before its evaluation and variant
      {R"({"Eval":{"expr":)" + bad + R"(,"variant":"Nope"}})", bad_msg},
      {R"({"Eval":{"expr":{"Column":"edge.a"},"evaluation":)" + bad + R"(,"variant":"Nope"}})",
       R"(error: unsupported Eval variant "Nope")"},
      {R"({"Eval":{"expr":{"Column":"edge.a"},"evaluation":)" + bad + R"(,"variant":"List"}})", bad_msg},
      {R"({"StructEval":{"expr":)" + bad + "}}", bad_msg},
      {R"({"StructEval":{"expr":"Element","evaluation":[{"Column":"edge.x"},)" + bad + "]}}",
       "error: StructEval fields must be aliases"},
      {R"({"StructEval":{"expr":"Element","evaluation":[)" + bad + R"(,{"Column":"edge.x"}]}})", bad_msg},
      {R"({"Explode":{"input":)" + bad + R"(,"options":5}})", bad_msg},
      // a Filter's own input is never read
      {R"({"Filter":{"input":)" + bad + R"(,"by":"Element"}})", "list.Filter(Element, Element)"},
      {R"({"Eval":{"expr":"Element","evaluation":{"Filter":{"input":)" + bad + R"(,"by":"Element"}},"variant":"List"}})",
       "list.Filter(Element, Element)"},
  });
}

// Every position that expects an expression turns any other JSON kind into
// an error, never a crash.
TEST(PolarsJsonTest, WrongKindsInExpressionPositions) {
  // Each template has exactly one @ marking a position that must hold an expression. The loop
  // below fills it with every kind of non-expression JSON.
  const std::vector<std::string> templates = {
      R"(@)",
      R"({"BinaryExpr":{"op":"Plus","left":@,"right":"Element"}})",
      R"({"BinaryExpr":{"op":"Plus","left":"Element","right":@}})",
      R"({"Cast":{"dtype":{"Literal":"Int64"},"expr":@}})",
      R"({"Alias":[@,"n"]})",
      R"({"Ternary":{"predicate":@,"truthy":"Element","falsy":"Element"}})",
      R"({"Ternary":{"predicate":"Element","truthy":"Element","falsy":@}})",
      R"({"Tw":{"MaskIfAny":{"value":"Element","mask":"Element","then":@}}})",
      R"({"Function":{"input":["Element",@],"function":{"ListExpr":"Concat"}}})",
      R"({"Function":{"input":[@],"function":{"StringExpr":"StartsWith"}}})",
      R"({"Function":{"input":[@],"function":{"StructExpr":"JsonEncode"}}})",
      R"({"Function":{"input":[@],"function":{"Boolean":"Not"}}})",
      R"({"Eval":{"expr":@,"evaluation":"Element","variant":"List"}})",
      R"({"Eval":{"expr":"Element","evaluation":@,"variant":"List"}})",
      R"({"Eval":{"expr":"Element","evaluation":{"Filter":{"by":@}},"variant":"List"}})",
      R"({"Filter":{"by":@}})",
      R"({"StructEval":{"expr":@,"evaluation":[]}})",
      R"({"StructEval":{"expr":"Element","evaluation":[@]}})",
      R"({"Explode":{"input":@}})",
  };
  // The kinds cover null, booleans, numbers, strings that are not exactly "Element", and arrays,
  // including one holding "Element". Only the exact string or an object is an expression.
  for (const char* kind : {"null", "true", "0", "-1", "1.5", R"("element")", R"("")", "[]", "[\"Element\"]"}) {
    for (const auto& t : templates) {
      std::string text = t;
      // find returns the position of the only '@', and replace swaps that single character for the
      // JSON text.
      text.replace(text.find('@'), 1, kind);
      auto r = parse_polars_json(text);
      // ASSERT stops at the first template that does not fail, so its text is the one reported.
      ASSERT_FALSE(r) << text;
      // The error must be exactly this text, with no context added by the enclosing construct.
      EXPECT_EQ(r.error().to_string(), "expected expression object") << text;
    }
  }
}

// ---------------------------------------------------------------- reading

TEST(PolarsJsonTest, SyntaxErrorsCarryTheReadersMessage) {
  // Each input breaks JSON syntax: it is empty, cut short, has trailing content or a second
  // document, uses single quotes, a comment or a trailing comma, has a raw control character,
  // invalid UTF-8 or an embedded NUL (kept by the length-5 constructor), or spells NaN or a
  // leading zero. All of these must fail in the reader and keep its positional message.
  for (std::string text : {std::string(""), std::string("{"), std::string(R"({"Column":"edge.a"} x)"),
                           std::string(R"({"Column":"edge.a"}{})"), std::string(R"({"Column":'edge.a'})"),
                           std::string("{\"Column\":\"edge.a\"} // c"), std::string("[1,]"),
                           std::string("\"Element\"\x01"), std::string("{\"Column\":\"\xff\"}"),
                           std::string("\"a\0b\"", 5), std::string("NaN"), std::string("01")}) {
    auto r = parse_polars_json(text);
    ASSERT_FALSE(r) << text;
    // Only the "parse error at line" part is checked, leaving the reader's wording after the
    // position free.
    EXPECT_NE(r.error().to_string().find("parse error at line"), std::string::npos) << r.error().to_string();
  }
  // Whitespace of every JSON kind is allowed before and after the document.
  EXPECT_EQ(outcome(" \n\t\r\"Element\" \n"), "Element");
}

TEST(PolarsJsonTest, NestingLimit) {
  // 128 levels are read (and then rejected as an expression); 129 are not
  EXPECT_EQ(outcome(repeat("[", 128) + repeat("]", 128)), "error: expected expression object");
  // The 129th bracket is the one that goes too deep, so the column reported is 129.
  EXPECT_EQ(outcome(repeat("[", 129) + repeat("]", 129)), "error: recursion limit exceeded at line 1, column 129");
  // position of the offending bracket, past brackets inside strings
  EXPECT_EQ(outcome("[\"[[{\\\"[\",\n  " + repeat("{\"a\":", 128) + "1" + repeat("}", 128) + "]"),
            "error: recursion limit exceeded at line 2, column 638");
  // an unclosed document still fails on depth when the depth comes first
  EXPECT_EQ(outcome(repeat("[", 129)), "error: recursion limit exceeded at line 1, column 129");
  // a syntax error before the limit is reported instead
  EXPECT_NE(outcome("[x" + repeat("[", 200)).find("parse error"), std::string::npos);

  // deep input fails quickly and without exhausting the stack
  for (auto open : {"[", "{\"a\":", "{\"Alias\":["}) {
    // 100000 openers of each form must be refused by the depth check with no deep recursion,
    // whether the nesting is plain arrays, objects, or Alias arrays inside objects.
    auto text = repeat(open, 100000);
    auto r = parse_polars_json(text);
    ASSERT_FALSE(r);
    // Only the prefix is checked, because the exact column depends on the width of each opener.
    EXPECT_TRUE(r.error().to_string().starts_with("recursion limit exceeded at line 1, column ")) << open;
  }

  // a real expression right at the limit: 62 ternaries (two levels each)
  // around a four-level function
  std::string expr = R"({"Function":{"input":[{"Column":"edge.a"}],"function":{"ListExpr":"Length"}}})";
  std::string deep = expr;
  // Each Ternary wrap adds two JSON levels, the outer object and the Ternary object. The function
  // adds four: its object, the Function object, the input array and the Column object. 62 × 2 + 4
  // = 128, exactly the limit. Putting predicate last in each wrap makes the deep part come after
  // the short branches.
  for (int i = 0; i < 62; ++i) deep = R"({"Ternary":{"truthy":"Element","falsy":"Element","predicate":)" + deep + "}}";
  // Parsing must succeed at exactly 128 levels.
  auto ok = parse_polars_json(deep);
  ASSERT_TRUE(ok) << ok.error().to_string();
  // The innermost Ternary shows that the whole chain parsed down to the function.
  EXPECT_NE(show(*ok).find(R"(Ternary(list.Length(Edge("a")), Element, Element))"), std::string::npos);
  // One more wrap gives 130 levels, which the reader must refuse.
  deep = R"({"Ternary":{"truthy":"Element","falsy":"Element","predicate":)" + deep + "}}";
  EXPECT_TRUE(outcome(deep).starts_with("error: recursion limit exceeded"));
}

// A tree built in code skips the reader; the expression walk bounds itself.
TEST(PolarsJsonTest, ParseExprBoundsItsOwnRecursion) {
  // Builds {"Alias":[inner,"n"]} directly as an nlohmann value, which never passes through the
  // text reader and its depth check. This leaves parse_expr's own recursion limit as the only
  // guard.
  auto wrap = [](nlohmann::json inner) {
    nlohmann::json alias = nlohmann::json::array();
    alias.push_back(std::move(inner));
    alias.push_back("n");
    nlohmann::json out = nlohmann::json::object();
    out["Alias"] = std::move(alias);
    return out;
  };
  nlohmann::json value = {{"Column", "edge.a"}};
  // 128 wraps are within parse_expr's limit.
  for (int i = 0; i < 128; ++i) value = wrap(std::move(value));
  ASSERT_TRUE(parse_expr(value));
  // 10128 wraps in total. The moves hand each new wrap its child instead of copying the
  // ever-deeper tree on every round.
  for (int i = 0; i < 10000; ++i) value = wrap(std::move(value));
  auto r = parse_expr(value);
  ASSERT_FALSE(r);
  // The walk's message carries no line or column, since there is no source text.
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded");
}

// nlohmann stores a non-negative int given in code as a signed number; the
// literal rules go by value, not by that storage.
TEST(PolarsJsonTest, CodeBuiltNumbersReadByValue) {
  // Builds {"Literal":{"Dyn":{key: v}}} through nlohmann's initializer lists, so the number keeps
  // whatever signed or unsigned storage the C++ argument gave it.
  auto literal = [](const char* key, nlohmann::json v) {
    auto r = parse_expr({{"Literal", {{"Dyn", {{key, std::move(v)}}}}}});
    return r ? show(*r) : "error: " + r.error().to_string();
  };
  // 5 is stored as a signed integer, but UInt accepts it because the value is not negative.
  EXPECT_EQ(literal("UInt", 5), "U64(5)");
  // A negative value is refused whatever its storage.
  EXPECT_EQ(literal("UInt", -5), "error: UInt literal must be u64");
  EXPECT_EQ(literal("Int", 5), "I64(5)");
  // 5u is stored unsigned, and Int accepts it because 5 fits in i64.
  EXPECT_EQ(literal("Int", 5u), "I64(5)");
  // The array holds signed 256, which still fails the u8 range by value, with the same context and
  // message as from text.
  EXPECT_EQ(literal("List", nlohmann::json::array({1, 256})),
            "error: Arrow IPC byte array entries must fit in u8: out of range integral type conversion attempted");
}

TEST(PolarsJsonTest, MessagesNeverThrowOnInvalidUtf8FromCode) {
  // The string is not valid UTF-8. nlohmann's dump with its default handler throws on such
  // strings, so the unsupported-expression message must be built some other way.
  nlohmann::json value = {{"Unknown", std::string("\xff\xfe")}};
  auto r = parse_expr(value);
  ASSERT_FALSE(r);
  // Only the prefix is checked, because how the invalid bytes appear in the message is not fixed
  // here.
  EXPECT_TRUE(r.error().to_string().starts_with("unsupported Polars expression JSON: {\"Unknown\":"));
}

// Arbitrary bytes are either an expression or an error, never a crash.
TEST(PolarsJsonTest, ArbitraryBytes) {
  // A fixed seed makes every run produce the same 2000 inputs, so a failure can be reproduced.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  // One xorshift64 step with shifts 13, 7 and 17. It updates state in place and returns the new
  // value.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Mostly JSON punctuation, digits and keyword fragments, so generated text often gets past the
  // first bytes of the reader.
  const std::string alphabet = "{}[]\":,0-1.5eE \\nulltrueElementColumnLiteral";
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    // Lengths run from 0 to 63, so the empty input is included.
    size_t len = next() % 64;
    for (size_t j = 0; j < len; ++j) {
      // About one character in four is an arbitrary byte, bringing in control characters and
      // invalid UTF-8.
      text += (next() % 4 == 0) ? static_cast<char>(next() & 0xff) : alphabet[next() % alphabet.size()];
    }
    (void)parse_polars_json(text);
  }
}

}  // namespace
}  // namespace tarnwick::dsl
