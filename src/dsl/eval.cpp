#include "dsl/eval.h"

#include "common/text.h"
#include "dsl/ops/list.h"
#include "dsl/ops/scalar.h"
#include "dsl/ops/string.h"
#include "dsl/ops/struct_.h"

namespace tarnwick::dsl {

namespace {

using AliasNode = BoundExpr::AliasNode;
using TernaryNode = BoundExpr::TernaryNode;
using ColumnNode = BoundExpr::ColumnNode;
using LiteralNode = BoundExpr::LiteralNode;
using ScalarNode = BoundExpr::OpNode<ScalarOp>;
using StringNode = BoundExpr::OpNode<StringOp>;
using ListNode = BoundExpr::OpNode<ListOp>;
using StructNode = BoundExpr::OpNode<StructOp>;

// Aliases are transparent; long chains are followed without recursion.
// A malformed alias without an inner expression stops the walk there.
const BoundExpr* skip_aliases(const BoundExpr* expr) {
  while (const auto* alias = expr->get_if<AliasNode>()) {
    if (alias->inner.empty()) break;
    expr = &alias->inner.front();
  }
  return expr;
}

Result<Value> missing_arg(size_t i) { return fail(cat("missing scalar op argument ", i)); }

Result<Value> not_boolean(const Value& v) { return fail("expected boolean expression, got " + v.debug()); }

// The left side decides alone when it equals `decisive`; otherwise the
// result is the right side's truth.
Result<Value> eval_short_circuit(std::span<const BoundExpr> args, const EvalCtx& ctx, bool decisive) {
  if (args.size() < 2) return missing_arg(args.size());
  TW_ASSIGN_OR_RETURN(Value left, eval(args[0], ctx));
  if (!left.is_bool() && !left.is_null()) return not_boolean(left);
  bool l = left.is_bool() && left.as_bool();
  if (l == decisive) return Value::boolean(decisive);
  TW_ASSIGN_OR_RETURN(Value right, eval(args[1], ctx));
  TW_ASSIGN_OR_RETURN(bool r, truthy(right));
  return Value::boolean(r);
}

// The row a payload column reads for this edge: the same choice as
// BoundColumn::row, made here so the per-edge comparison makes no further
// out-of-line call.
int64_t payload_row(const BoundColumn& column, const EvalCtx& ctx) {
  switch (column.kind()) {
    case BoundColumn::Kind::SrcColumn: return ctx.src;
    case BoundColumn::Kind::DestColumn: return ctx.dst;
    default: return ctx.edge;
  }
}

// A payload column read on this edge compared in place with a literal.
std::optional<Result<Value>> column_vs_literal(ScalarOp op, const BoundExpr& column, const BoundExpr& literal,
                                               bool reversed, const EvalCtx& ctx) {
  const auto* c = column.get_if<ColumnNode>();
  if (c == nullptr || !c->column.is_payload()) return std::nullopt;
  const auto* lit = literal.get_if<LiteralNode>();
  if (lit == nullptr) return std::nullopt;
  return c->column.reader().eval_scalar_literal(payload_row(c->column, ctx), op, lit->value, reversed);
}

// Every path returns the reader's answer as a prvalue, so it is built once,
// in place, rather than moved through intermediate optionals: this is the
// innermost loop of a search.
std::optional<Result<Value>> fast_path(ScalarOp op, std::span<const BoundExpr> args, const EvalCtx& ctx) {
  if (args.size() < 2) return missing_arg(args.size());
  const BoundExpr* left = skip_aliases(&args[0]);
  const BoundExpr* right = skip_aliases(&args[1]);
  if (left->kind() == BoundExpr::Kind::Column) return column_vs_literal(op, *left, *right, false, ctx);
  return column_vs_literal(op, *right, *left, true, ctx);
}

Result<Value> eval_scalar(const ScalarNode& node, const EvalCtx& ctx) {
  std::span<const BoundExpr> args(node.args);
  switch (node.op) {
    case ScalarOp::And: return eval_and(args, ctx);
    case ScalarOp::Or: return eval_or(args, ctx);
    default: break;
  }
  if (is_comparison(node.op)) {
    if (auto fast = fast_path(node.op, args, ctx)) return std::move(*fast);
  }
  return with_evaluated_args(args, ctx, [&](std::span<const Value> values) { return eval_scalar_op(node.op, values); });
}

Result<Value> eval_string(const StringNode& node, const EvalCtx& ctx) {
  return with_evaluated_args(node.args, ctx,
                             [&](std::span<const Value> values) { return eval_string_op(node.op, values); });
}

Result<Value> eval_element(const EvalCtx& ctx) {
  if (ctx.element == nullptr) return fail("pl.element() is only valid inside list.eval/list.filter");
  return *ctx.element;
}

}  // namespace

Result<Value> eval(const BoundExpr& root, const EvalCtx& ctx) {
  // Aliases and the chosen Ternary branch continue the loop instead of
  // recursing.
  const BoundExpr* expr = &root;
  while (true) {
    switch (expr->kind()) {
      case BoundExpr::Kind::Column: return expr->get_if<ColumnNode>()->column.value(ctx);
      case BoundExpr::Kind::Element: return eval_element(ctx);
      case BoundExpr::Kind::Literal: return expr->get_if<LiteralNode>()->value;
      case BoundExpr::Kind::Alias: {
        const auto& inner = expr->get_if<AliasNode>()->inner;
        if (inner.empty()) return fail("alias without an expression");
        expr = &inner.front();
        continue;
      }
      case BoundExpr::Kind::Ternary: {
        const auto& branches = expr->get_if<TernaryNode>()->branches;
        if (branches.size() != 3) return fail("ternary expression needs a predicate and two branches");
        TW_ASSIGN_OR_RETURN(Value predicate, eval(branches[0], ctx));
        if (!predicate.is_bool() && !predicate.is_null()) return not_boolean(predicate);
        expr = predicate.is_bool() && predicate.as_bool() ? &branches[1] : &branches[2];
        continue;
      }
      case BoundExpr::Kind::Scalar: return eval_scalar(*expr->get_if<ScalarNode>(), ctx);
      case BoundExpr::Kind::String: return eval_string(*expr->get_if<StringNode>(), ctx);
      case BoundExpr::Kind::List: {
        const auto& node = *expr->get_if<ListNode>();
        return eval_list_with_exprs(node.op, node.args, ctx);
      }
      case BoundExpr::Kind::Struct: {
        const auto& node = *expr->get_if<StructNode>();
        return eval_struct_with_exprs(node.op, node.args, ctx);
      }
    }
    return fail("unknown expression kind");
  }
}

Result<Value> eval_and(std::span<const BoundExpr> args, const EvalCtx& ctx) {
  return eval_short_circuit(args, ctx, false);
}

Result<Value> eval_or(std::span<const BoundExpr> args, const EvalCtx& ctx) {
  return eval_short_circuit(args, ctx, true);
}

std::optional<Result<Value>> try_eval_scalar_fast_path(ScalarOp op, std::span<const BoundExpr> args,
                                                       const EvalCtx& ctx) {
  if (!is_comparison(op)) return std::nullopt;
  return fast_path(op, args, ctx);
}

}  // namespace tarnwick::dsl
