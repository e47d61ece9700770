/*
 * Renders a parsed expression as Polars-like Python text, cut to a byte limit. short_form drives a
 * Writer: expr dispatches on node kind to value, scalar, list and structure, all of which append
 * through put, and method prints the common receiver.ns.name(args, extra) shape. Once the text
 * passes the limit, put and the loops stop adding, and finish trims the result back to the limit
 * and appends "...".
 */
#include "dsl/expr_text.h"

#include <string_view>
#include <vector>

#include "common/text.h"

namespace tarnwick::dsl {

namespace {

using E = Expr<ColumnRef>;

// Stops adding text once the limit is passed; the caller cuts the rest.
class Writer {
 public:
  explicit Writer(size_t limit) : limit_(limit) {}

  // True only after the text has grown past the limit, so the last put may overshoot by a whole
  // piece; finish removes the excess.
  bool full() const { return out_.size() > limit_; }
  void put(std::string_view text) {
    if (!full()) out_ += text;
  }
  std::string finish() && {
    if (out_.size() <= limit_) return std::move(out_);
    // out_[cut] is in range because the size exceeds the limit. UTF-8 continuation bytes have the
    // form 10xxxxxx, so stepping back over them lands on a character's first byte, which the
    // resize then excludes. Example: with limit 5, an 8-byte text col("a") keeps col(" and becomes
    // col("...
    size_t cut = limit_;
    while (cut > 0 && (static_cast<unsigned char>(out_[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    out_.resize(cut);
    return std::move(out_) + "...";
  }

  void expr(const E& e) {
    if (full()) return;
    switch (e.kind()) {
      case E::Kind::Column:
        put("col(");
        // The column is shown as its quoted column_name, such as state.hops for a state read of
        // field hops.
        put(debug_quote(column_name(e.get_if<E::ColumnNode>()->column)));
        put(")");
        return;
      case E::Kind::Element: put("pl.element()"); return;
      case E::Kind::Literal: value(e.get_if<E::LiteralNode>()->value); return;
      case E::Kind::Alias: {
        const auto& node = *e.get_if<E::AliasNode>();
        // An alias that lacks its inner expression prints only .alias(name).
        if (!node.inner.empty()) expr(node.inner.front());
        put(".alias(");
        put(debug_quote(node.name));
        put(")");
        return;
      }
      case E::Kind::Ternary: {
        const auto& b = e.get_if<E::TernaryNode>()->branches;
        // Renders pl.when(p).then(a).otherwise(b). With fewer branches the later parts are left
        // out, any extra branches are ignored, and the closing parenthesis is always written.
        const char* parts[] = {"pl.when(", ").then(", ").otherwise("};
        for (size_t i = 0; i < b.size() && i < 3; ++i) {
          put(parts[i]);
          expr(b[i]);
        }
        put(")");
        return;
      }
      case E::Kind::Scalar: scalar(*e.get_if<E::OpNode<ScalarOp>>()); return;
      case E::Kind::String: {
        const auto& node = *e.get_if<E::OpNode<StringOp>>();
        // Indexed by the StringOp value, so this order must match that enum.
        static constexpr const char* kNames[] = {"contains", "starts_with", "ends_with"};
        method(node.args, "str", kNames[static_cast<int>(node.op)]);
        return;
      }
      case E::Kind::List: list(*e.get_if<E::OpNode<ListOp>>()); return;
      case E::Kind::Struct: structure(*e.get_if<E::OpNode<StructOp>>()); return;
    }
  }

 private:
  void value(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: put("None"); return;
      case Value::Kind::Bool: put(v.as_bool() ? "True" : "False"); return;
      case Value::Kind::I64: put(cat(v.as_i64())); return;
      case Value::Kind::U64: put(cat(v.as_u64())); return;
      case Value::Kind::F64: put(debug_f64(v.as_f64())); return;
      case Value::Kind::Str: put(debug_quote(v.as_str())); return;
      case Value::Kind::List: {
        put("[");
        const auto& items = v.as_list();
        // Elements stop once the limit is passed. The closing bracket is then dropped as well,
        // because put adds nothing when full.
        for (size_t i = 0; i < items.size() && !full(); ++i) {
          if (i) put(", ");
          value(items[i]);
        }
        put("]");
        return;
      }
      case Value::Kind::Struct: {
        put("{");
        const auto& fields = v.as_struct();
        for (size_t i = 0; i < fields.size() && !full(); ++i) {
          if (i) put(", ");
          put(debug_quote(fields[i].name));
          put(": ");
          value(fields[i].value);
        }
        put("}");
        return;
      }
    }
  }

  // The first argument, then .ns.name(the other arguments).
  void method(const std::vector<E>& args, const char* ns, std::string_view name, std::string_view extra = {}) {
    // With no arguments the receiver is shown as ?, so malformed nodes still render.
    if (args.empty()) {
      put("?");
    } else {
      expr(args[0]);
    }
    put(".");
    if (ns) {
      put(ns);
      put(".");
    }
    put(name);
    put("(");
    bool first = true;
    for (size_t i = 1; i < args.size() && !full(); ++i) {
      if (!first) put(", ");
      expr(args[i]);
      first = false;
    }
    // Keyword text follows the positional arguments. Example: a Get with null_if_missing and index
    // 0 on edge.l renders as col(edge.l).list.get(0, null_on_oob=True), with the name quoted.
    if (!extra.empty()) {
      if (!first) put(", ");
      put(extra);
    }
    put(")");
  }

  void scalar(const E::OpNode<ScalarOp>& node) {
    // Indexed by ScalarOp value, with one entry per enumerator in declaration order. The five
    // casts, MaskIfAny, Not, IsNull and IsNotNull have no infix form. Adding or reordering
    // enumerators requires updating this table.
    static constexpr const char* kInfix[] = {
        nullptr, nullptr, nullptr, nullptr, nullptr, "&", "|", "==", "!=", "<", "<=", ">", ">=",
        "+",     "-",     "*",     "/",     "%",     "&", "|", "^",  nullptr, nullptr, nullptr, nullptr};
    // Indexed by the cast codes 0 to 4, CastBool through CastString.
    static constexpr const char* kCasts[] = {"pl.Boolean", "pl.Int64", "pl.UInt64", "pl.Float64", "pl.String"};
    const auto code = static_cast<size_t>(node.op);
    const auto& args = node.args;
    // Infix form is used only with exactly two arguments, and is always parenthesized so that
    // nesting stays unambiguous. Example: Lt over state.x and 3 gives (col(...) < 3).
    if (code < std::size(kInfix) && kInfix[code] != nullptr && args.size() == 2) {
      put("(");
      expr(args[0]);
      put(" ");
      put(kInfix[code]);
      put(" ");
      expr(args[1]);
      put(")");
      return;
    }
    switch (node.op) {
      case ScalarOp::CastBool:
      case ScalarOp::CastInt:
      case ScalarOp::CastUInt:
      case ScalarOp::CastFloat:
      case ScalarOp::CastString: method(args, nullptr, "cast", kCasts[code]); return;
      case ScalarOp::Not: method(args, nullptr, "not_"); return;
      case ScalarOp::IsNull: method(args, nullptr, "is_null"); return;
      case ScalarOp::IsNotNull: method(args, nullptr, "is_not_null"); return;
      case ScalarOp::MaskIfAny: method(args, nullptr, "mask_if_any"); return;
      // Reached by infix operators whose argument count is not two.
      default: method(args, nullptr, "op"); return;  // malformed arity
    }
  }

  void list(const E::OpNode<ListOp>& node) {
    using K = ListOp::Kind;
    const ListOp& op = node.op;
    switch (op.kind) {
      case K::Concat: method(node.args, "list", "concat"); return;
      case K::Length: method(node.args, "list", "len"); return;
      case K::Contains: method(node.args, "list", "contains"); return;
      case K::Get: method(node.args, "list", "get", op.null_if_missing ? "null_on_oob=True" : ""); return;
      case K::Slice: method(node.args, "list", "slice"); return;
      case K::Reverse: method(node.args, "list", "reverse"); return;
      case K::Sort: {
        std::string extra;
        if (op.descending) extra = "descending=True";
        // The two keywords are joined with a comma when both are set.
        if (op.nulls_last) extra += extra.empty() ? "nulls_last=True" : ", nulls_last=True";
        method(node.args, "list", "sort", extra);
        return;
      }
      case K::Unique: method(node.args, "list", "unique"); return;
      case K::DropNulls: method(node.args, "list", "drop_nulls"); return;
      case K::Sum: method(node.args, "list", "sum"); return;
      case K::Min: method(node.args, "list", "min"); return;
      case K::Max: method(node.args, "list", "max"); return;
      case K::ArgMin: method(node.args, "list", "arg_min"); return;
      case K::ArgMax: method(node.args, "list", "arg_max"); return;
      case K::Mean: method(node.args, "list", "mean"); return;
      case K::Median: method(node.args, "list", "median"); return;
      case K::Any: method(node.args, "list", "any"); return;
      case K::All: method(node.args, "list", "all"); return;
      case K::CountMatches: method(node.args, "list", "count_matches"); return;
      case K::NUnique: method(node.args, "list", "n_unique"); return;
      // ignore_nulls defaults to true, so only the non-default value is written.
      case K::Join: method(node.args, "list", "join", op.ignore_nulls ? "" : "ignore_nulls=False"); return;
      case K::Shift: method(node.args, "list", "shift"); return;
      case K::GatherEvery: method(node.args, "list", "gather_every"); return;
      case K::SetOperation: {
        static constexpr const char* kNames[] = {"set_union", "set_intersection", "set_difference",
                                                 "set_symmetric_difference"};
        method(node.args, "list", kNames[static_cast<int>(op.set_op)]);
        return;
      }
      case K::Eval: method(node.args, "list", "eval"); return;
      case K::Filter: method(node.args, "list", "filter"); return;
      // Explode takes no list namespace and prints as receiver.explode().
      case K::Explode: method(node.args, nullptr, "explode"); return;
      case K::ToStruct: {
        std::string names = "fields=[";
        // Builds fields=[...] from the quoted names as the extra keyword text.
        for (size_t i = 0; i < op.names.size(); ++i) names += (i ? ", " : "") + debug_quote(op.names[i]);
        method(node.args, "list", "to_struct", names + "]");
        return;
      }
    }
  }

  void structure(const E::OpNode<StructOp>& node) {
    const StructOp& op = node.op;
    switch (op.kind) {
      case StructOp::Kind::FieldByName: method(node.args, "struct", "field", debug_quote(op.name)); return;
      case StructOp::Kind::RenameFields: {
        std::string names = "[";
        for (size_t i = 0; i < op.names.size(); ++i) names += (i ? ", " : "") + debug_quote(op.names[i]);
        method(node.args, "struct", "rename_fields", names + "]");
        return;
      }
      case StructOp::Kind::JsonEncode: method(node.args, "struct", "json_encode"); return;
      case StructOp::Kind::WithFields: {
        if (node.args.empty()) {
          put("?");
        } else {
          expr(node.args[0]);
        }
        put(".struct.with_fields(");
        // Each argument after the first is a new field, printed with .alias of names[i-1]. If
        // names is shorter, an empty name is quoted.
        for (size_t i = 1; i < node.args.size() && !full(); ++i) {
          if (i > 1) put(", ");
          expr(node.args[i]);
          put(".alias(");
          put(debug_quote(i - 1 < op.names.size() ? op.names[i - 1] : std::string()));
          put(")");
        }
        put(")");
        return;
      }
    }
  }

  size_t limit_;
  std::string out_;
};

}  // namespace

// The three id kinds have fixed names. Scoped kinds put the scope before field, which may be
// empty, so an empty state field gives state. alone.
std::string column_name(const ColumnRef& column) {
  using K = ColumnRef::Kind;
  switch (column.kind) {
    case K::SrcId: return "src.id";
    case K::DestId: return "dest.id";
    case K::EdgeId: return "edge.id";
    case K::Src: return "src." + column.field;
    case K::Dest: return "dest." + column.field;
    case K::Edge: return "edge." + column.field;
    case K::State: return "state." + column.field;
  }
  // Reached only for a kind value outside the enumerators; it falls back to the bare field.
  return column.field;
}

// At most limit bytes of rendered text survive, followed by "..." when anything was cut.
std::string short_form(const Expr<ColumnRef>& expr, size_t limit) {
  Writer writer(limit);
  writer.expr(expr);
  return std::move(writer).finish();
}

}  // namespace tarnwick::dsl
