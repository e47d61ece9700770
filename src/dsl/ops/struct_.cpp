/*
 * Evaluates struct operators. eval_struct_with_exprs handles with_fields itself: it evaluates the
 * base, then one expression per name, against the context. Every other operator goes to
 * with_evaluated_args, which evaluates all arguments before apply dispatches on the operator kind.
 * These evaluated operators read argument 0 as a struct, treat a Null struct as Null, and build
 * new field lists instead of editing the operand.
 */
#include "dsl/ops/struct_.h"

#include <algorithm>

#include "common/text.h"
#include "dsl/eval.h"

namespace tarnwick::dsl {

namespace {

Result<Value> not_struct(const Value& v) { return fail("expected struct, got " + v.debug()); }

FieldList::iterator first_named(FieldList& fields, std::string_view name) {
  return std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
}

// The base is evaluated first; a Null base leaves the field expressions
// unevaluated.
Result<Value> with_fields(const std::vector<std::string>& names, std::span<const BoundExpr> args,
                          const EvalCtx& ctx) {
  if (args.empty()) return fail("missing base struct");
  TW_ASSIGN_OR_RETURN(Value base, eval(args[0], ctx));
  if (base.is_null()) return Value();
  if (!base.is_struct()) return not_struct(base);
  // This is a copy, so the base value is left untouched. A name already present overwrites the
  // first field of that name in place, and a new name is appended. Example: base {a, b} with names
  // [c, a] gives {a, b, c}, with a replaced.
  FieldList fields = base.as_struct();
  for (size_t i = 0; i < names.size(); ++i) {
    // args holds the base, then one expression per name. With fewer expressions than names,
    // evaluation fails at the first name that has none.
    if (i + 1 >= args.size()) return fail("missing struct field expression " + debug_quote(names[i]));
    TW_ASSIGN_OR_RETURN(Value value, eval(args[i + 1], ctx));
    auto it = first_named(fields, names[i]);
    if (it != fields.end()) {
      it->value = std::move(value);
    } else {
      fields.push_back(Field{names[i], std::move(value)});
    }
  }
  return Value::structure(std::move(fields));
}

// Argument 0 as a struct: absent when it is Null.
Result<const FieldList*> struct_operand(std::span<const Value> values) {
  if (values.empty()) return fail("missing struct op argument 0");
  const Value& v = values[0];
  if (v.is_null()) return static_cast<const FieldList*>(nullptr);
  // Converts the Value-typed failure into this function's result type and keeps the message.
  if (!v.is_struct()) return std::unexpected(not_struct(v).error());
  return &v.as_struct();
}

Result<Value> field_by_name(const std::string& name, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const FieldList* fields, struct_operand(values));
  if (fields == nullptr) return Value();
  for (const auto& f : *fields) {
    if (f.name == name) return f.value;
  }
  // A name the struct does not have gives Null, not an error.
  return Value();
}

Result<Value> rename_fields(const std::vector<std::string>& names, std::span<const Value> values) {
  TW_ASSIGN_OR_RETURN(const FieldList* fields, struct_operand(values));
  if (fields == nullptr) return Value();
  FieldList renamed;
  renamed.reserve(fields->size());
  for (size_t i = 0; i < fields->size(); ++i) {
    // Names apply by position: names [x, y] over three fields give x, y and field_2. Extra names
    // are ignored.
    renamed.push_back(Field{i < names.size() ? names[i] : cat("field_", i), (*fields)[i].value});
  }
  return Value::structure(std::move(renamed));
}

Result<Value> json_encode(std::span<const Value> values) {
  if (values.empty()) return fail("missing struct argument");
  const Value& v = values[0];
  if (v.is_null()) return Value();
  // Strings read from Arrow are not checked for UTF-8; replace bad bytes
  // rather than let the JSON writer throw.
  return Value::str(to_json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<Value> apply(const StructOp& op, std::span<const Value> values) {
  switch (op.kind) {
    case StructOp::Kind::FieldByName: return field_by_name(op.name, values);
    case StructOp::Kind::RenameFields: return rename_fields(op.names, values);
    case StructOp::Kind::JsonEncode: return json_encode(values);
    // Reaching apply means the arguments were already evaluated, and with_fields cannot work on
    // evaluated arguments.
    case StructOp::Kind::WithFields: return fail("struct with_fields requires expression context");
  }
  return fail("unknown struct op");
}

}  // namespace

Result<Value> eval_struct_with_exprs(const StructOp& op, std::span<const BoundExpr> args, const EvalCtx& ctx) {
  if (op.kind == StructOp::Kind::WithFields) return with_fields(op.names, args, ctx);
  return with_evaluated_args(args, ctx, [&](std::span<const Value> values) { return apply(op, values); });
}

}  // namespace tarnwick::dsl
