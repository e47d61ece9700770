#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "common/error.h"
#include "dsl/bind.h"
#include "dsl/expr.h"
#include "dsl/scalar.h"
#include "dsl/value.h"
#include "graph/identity.h"
#include "graph/ids.h"

namespace tarnwick::dsl {

// What one evaluation sees. Built by the caller per edge; evaluation never
// modifies it. A list evaluation copies it with only `element` changed.
struct EvalCtx {
  const Identity* identity = nullptr;     // for the id columns
  std::span<const StateValue> state;      // the current path state
  const Value* element = nullptr;         // element of list.eval/list.filter
  NodeIndex src = 0;
  NodeIndex dst = 0;
  EdgeRow edge = 0;
  // The state as scalars, for kernels that keep it so; compiled programs
  // read a slot from here when it has one, else from `state`. The tree walk
  // reads `state` only.
  std::span<const Scalar> scalars;
};

// The tree walk. Scalar evaluation over columns, literals and states
// allocates nothing.
Result<Value> eval(const BoundExpr& expr, const EvalCtx& ctx);

// Short-circuit forms over unevaluated arguments; never Null.
Result<Value> eval_and(std::span<const BoundExpr> args, const EvalCtx& ctx);
Result<Value> eval_or(std::span<const BoundExpr> args, const EvalCtx& ctx);

// Payload column against literal for the six comparisons; absent when it
// does not apply. Gives the generic path's answer whenever it answers.
std::optional<Result<Value>> try_eval_scalar_fast_path(ScalarOp op, std::span<const BoundExpr> args,
                                                       const EvalCtx& ctx);

// Up to N values built in place on the stack, destroyed with the buffer.
// Filling it moves each value in once; no slot is default-built or
// assigned.
template <size_t N>
class InlineValues {
 public:
  InlineValues() = default;
  InlineValues(const InlineValues&) = delete;
  InlineValues& operator=(const InlineValues&) = delete;
  ~InlineValues() {
    for (size_t i = 0; i < size_; ++i) data()[i].~Value();
  }

  void push(Value&& value) {
    if (size_ == N) invariant_failed("inline value buffer overflow");
    new (storage_ + size_ * sizeof(Value)) Value(std::move(value));
    ++size_;
  }
  std::span<const Value> values() const { return {data(), size_}; }

 private:
  Value* data() { return std::launder(reinterpret_cast<Value*>(storage_)); }
  const Value* data() const { return std::launder(reinterpret_cast<const Value*>(storage_)); }

  alignas(Value) std::byte storage_[N * sizeof(Value)];
  size_t size_ = 0;
};

// Evaluates every argument in order (the first error ends it) and hands the
// values to `apply`. Up to four values live on the stack, so operators over
// scalars evaluate without touching the heap.
template <class F>
Result<Value> with_evaluated_args(std::span<const BoundExpr> args, const EvalCtx& ctx, F&& apply) {
  constexpr size_t kInline = 4;
  if (args.size() <= kInline) {
    InlineValues<kInline> values;
    for (const auto& a : args) {
      auto v = eval(a, ctx);
      if (!v) return std::unexpected(std::move(v).error());
      values.push(std::move(*v));
    }
    return apply(values.values());
  }
  ValueList values;
  values.reserve(args.size());
  for (const auto& a : args) {
    auto v = eval(a, ctx);
    if (!v) return std::unexpected(std::move(v).error());
    values.push_back(std::move(*v));
  }
  return apply(std::span<const Value>(values));
}

}  // namespace tarnwick::dsl
