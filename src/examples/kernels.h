#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arrow/parquet.h"
#include "common/error.h"
#include "graph/ids.h"
#include "traversal/kernel.h"
#include "traversal/registry.h"
#include "traversal/typed.h"

namespace tarnwick {

// The accumulated weight of a path, saturating at 2^64 - 1.
struct BudgetState {
  uint64_t spent = 0;
};

// weighted_budget, legacy form: expands along edges while the path's
// accumulated `weight_col` stays within `budget`, and stops at `target`.
// Reads the weight through the edge context; a null weight is not taken.
struct WeightedBudget {
  using State = BudgetState;

  std::string weight_col;
  OwnedGraphId target;
  uint64_t budget;

  // Keys: weight_col (string), budget (u64), target (u64 or string).
  static Result<WeightedBudget> from_params(const KernelParams& params);

  Result<State> initial_state() const { return State{}; }
  Result<bool> visit(const EdgeCtx<State>& ctx) const;
  Result<State> next_state(const EdgeCtx<State>& ctx) const;
  Result<bool> stop(const EdgeCtx<State>& ctx) const;
  StateRow state_row(const State& state) const;
  void append_state(const State& state, StateColumns& out) const;
};
static_assert(Kernel<WeightedBudget>);

// The decoded edge payload of the typed form.
struct BudgetEdge {
  uint64_t weight = 0;

  // A null weight decodes as 0.
  static Result<BudgetEdge> from_row(const ArrowRow& row);
  static Result<std::vector<BudgetEdge>> from_batch(const arrow::RecordBatch& batch);
};

// weighted_budget, typed form: the same search with the weight decoded
// once per edge row into a BudgetEdge.
struct WeightedBudgetTyped {
  using Node = NoPayload;
  using Edge = BudgetEdge;
  using State = BudgetState;

  std::string weight_col;
  OwnedGraphId target;
  uint64_t budget;

  static Result<WeightedBudgetTyped> from_params(const KernelParams& params);

  std::vector<PayloadField> node_fields() const { return {}; }
  std::vector<PayloadField> edge_fields() const { return {PayloadField::aliased(weight_col, "weight")}; }
  State initial_state() const { return State{}; }
  bool visit(const State& state, const BudgetEdge& edge) const;
  State next_state(const State& state, const BudgetEdge& edge) const;
  bool stop(const State& state, std::optional<GraphId> dest) const;
  StateRow state_row(const State& state) const;
  void append_state(const State& state, StateColumns& out) const;
};
static_assert(TypedKernel<WeightedBudgetTyped>);

// Referenced from the module's init so that the linker keeps the built-in
// registrations (they live in a static library). Does nothing.
void link_builtin_kernels();

}  // namespace tarnwick
