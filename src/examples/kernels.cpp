/*
 * Implements the weighted-budget search kernel in two forms. WeightedBudget reads each edge's
 * weight through the edge context at every call. WeightedBudgetTyped works on BudgetEdge rows
 * decoded beforehand by from_row or from_batch. Both admit an edge when spent plus the weight,
 * saturating at the u64 maximum, stays within budget; they carry that sum as the next state and
 * stop when the destination's id equals the target. The typed form reuses WeightedBudget's
 * parameter parsing, and both are registered under one kernel name.
 */
#include "examples/kernels.h"

#include <limits>

#include "traversal/plugin.h"

namespace tarnwick {

namespace {

const KernelParams* member(const KernelParams& params, const char* key) {
  if (!params.is_object()) return nullptr;  // as if every key were absent
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::optional<uint64_t> as_u64_param(const KernelParams& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // A JSON number stored as signed is accepted when non-negative, so 5 is a valid budget however
  // the parser typed it.
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Example: a = 2^64-3 and b = 5 gives 5 > 2, so the result is 2^64-1 rather than wrapping to 2,
  // which would wrongly pass a budget check.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool is_target(std::optional<GraphId> dest, const OwnedGraphId& target) {
  if (!dest) return false;
  // A numeric id never matches a string id, so 7 and "7" differ.
  if (dest->is_u64() != target.is_u64()) return false;
  return dest->is_u64() ? dest->u64() == target.u64() : dest->str() == target.str();
}

StateRow spent_row(const BudgetState& state) { return {{"spent", dsl::Value::u64(state.spent)}}; }

// The slot names of every budget state, for the state columns of results.
const std::vector<std::string>& spent_names() {
  static const std::vector<std::string> names{"spent"};
  return names;
}

void append_spent(const BudgetState& state, StateColumns& out) {
  out.append_slots(spent_names(), [&](size_t) { return dsl::Value::u64(state.spent); });
}

}  // namespace

Result<WeightedBudget> WeightedBudget::from_params(const KernelParams& params) {
  const KernelParams* weight_col = member(params, "weight_col");
  if (!weight_col || !weight_col->is_string()) return fail("weighted_budget: missing string param 'weight_col'");
  const KernelParams* budget = member(params, "budget");
  std::optional<uint64_t> budget_value = budget ? as_u64_param(*budget) : std::nullopt;
  if (!budget_value) return fail("weighted_budget: missing u64 param 'budget'");
  const KernelParams* target = member(params, "target");
  // A string target names a string node id; a number must fit u64; any other or absent target
  // fails below.
  if (target && target->is_string()) {
    return WeightedBudget{weight_col->get<std::string>(), OwnedGraphId(target->get<std::string>()), *budget_value};
  }
  if (target && target->is_number()) {
    auto id = as_u64_param(*target);
    if (!id) return fail("weighted_budget: 'target' number must be a u64");
    return WeightedBudget{weight_col->get<std::string>(), OwnedGraphId(*id), *budget_value};
  }
  return fail("weighted_budget: 'target' must be a u64 or string node id");
}

Result<bool> WeightedBudget::visit(const EdgeCtx<State>& ctx) const {
  TW_ASSIGN_OR_RETURN(auto weight, ctx.edge_u64(weight_col));
  // A null weight makes visit refuse the edge, while next_state counts the same null as 0.
  if (!weight) return false;
  return saturating_add(ctx.state.spent, *weight) <= budget;
}

Result<BudgetState> WeightedBudget::next_state(const EdgeCtx<State>& ctx) const {
  TW_ASSIGN_OR_RETURN(auto weight, ctx.edge_u64(weight_col));
  return State{saturating_add(ctx.state.spent, weight.value_or(0))};
}

Result<bool> WeightedBudget::stop(const EdgeCtx<State>& ctx) const {
  const Identity& identity = ctx.graph.identity();
  std::optional<GraphId> dest;
  // A destination index the identity does not cover has no id, so it never matches the target.
  if (ctx.dest < identity.node_count()) dest = identity.node_id(ctx.dest);
  return is_target(dest, target);
}

StateRow WeightedBudget::state_row(const State& state) const { return spent_row(state); }
void WeightedBudget::append_state(const State& state, StateColumns& out) const { append_spent(state, out); }

Result<BudgetEdge> BudgetEdge::from_row(const ArrowRow& row) {
  TW_ASSIGN_OR_RETURN(auto column, row.column("weight"));
  TW_ASSIGN_OR_RETURN(auto weight, read_u64(*column, row.row, "weight"));
  // A null weight becomes 0 here, so the typed kernel admits such an edge at no cost.
  return BudgetEdge{weight.value_or(0)};
}

// Decodes the whole column with one type dispatch instead of one per row.
Result<std::vector<BudgetEdge>> BudgetEdge::from_batch(const arrow::RecordBatch& batch) {
  // Rows left null below keep their default-constructed entry.
  std::vector<BudgetEdge> out(static_cast<size_t>(batch.num_rows()));
  // An empty batch returns before the column is looked up, so it succeeds even without a weight
  // column.
  if (out.empty()) return out;
  TW_ASSIGN_OR_RETURN(auto column, (ArrowRow{batch, 0}.column("weight")));
  auto decode = [&]<class ArrayT>() -> Status {
    const auto* typed = dynamic_cast<const ArrayT*>(column.get());
    // If the array is not of the expected class, the error comes from read_u64 on row 0, so its
    // message matches per-row decoding.
    if (!typed) return std::unexpected(read_u64(*column, 0, "weight").error());
    const auto* values = typed->raw_values();
    for (size_t i = 0; i < out.size(); ++i) {
      if (typed->IsNull(static_cast<int64_t>(i))) continue;
      const auto v = values[i];
      if constexpr (std::is_signed_v<std::remove_cvref_t<decltype(v)>>) {
        // A negative signed weight takes that row's read_u64 error, the same message from_row
        // would give.
        if (v < 0) return std::unexpected(read_u64(*column, static_cast<int64_t>(i), "weight").error());
      }
      out[i].weight = static_cast<uint64_t>(v);
    }
    return ok();
  };
  Status status;
  switch (column->type_id()) {
    case arrow::Type::INT8: status = decode.operator()<arrow::Int8Array>(); break;
    case arrow::Type::INT16: status = decode.operator()<arrow::Int16Array>(); break;
    case arrow::Type::INT32: status = decode.operator()<arrow::Int32Array>(); break;
    case arrow::Type::INT64: status = decode.operator()<arrow::Int64Array>(); break;
    case arrow::Type::UINT8: status = decode.operator()<arrow::UInt8Array>(); break;
    case arrow::Type::UINT16: status = decode.operator()<arrow::UInt16Array>(); break;
    case arrow::Type::UINT32: status = decode.operator()<arrow::UInt32Array>(); break;
    case arrow::Type::UINT64: status = decode.operator()<arrow::UInt64Array>(); break;
    default: {
      // Every row fails the same way; report it as the first row would.
      for (int64_t row = 0; row < batch.num_rows(); ++row) {
        auto one = read_u64(*column, row, "weight");
        if (!one) return std::unexpected(std::move(one).error());
      }
    }
  }
  if (!status) return std::unexpected(std::move(status).error());
  return out;
}

Result<WeightedBudgetTyped> WeightedBudgetTyped::from_params(const KernelParams& params) {
  TW_ASSIGN_OR_RETURN(WeightedBudget legacy, WeightedBudget::from_params(params));
  // Parsing through WeightedBudget makes both forms accept and reject exactly the same parameters.
  return WeightedBudgetTyped{std::move(legacy.weight_col), std::move(legacy.target), legacy.budget};
}

bool WeightedBudgetTyped::visit(const State& state, const BudgetEdge& edge) const {
  return saturating_add(state.spent, edge.weight) <= budget;
}

BudgetState WeightedBudgetTyped::next_state(const State& state, const BudgetEdge& edge) const {
  return State{saturating_add(state.spent, edge.weight)};
}

// The caller resolves dest, which is absent when the node has no id.
bool WeightedBudgetTyped::stop(const State& state, std::optional<GraphId> dest) const {
  return is_target(dest, target);
}

StateRow WeightedBudgetTyped::state_row(const State& state) const { return spent_row(state); }
void WeightedBudgetTyped::append_state(const State& state, StateColumns& out) const { append_spent(state, out); }

void link_builtin_kernels() {}

// Registered twice under one name: searches use the typed form, which
// also runs on file-backed graphs.
TARNWICK_REGISTER_TYPED_KERNEL(weighted_budget_typed, "weighted_budget", WeightedBudgetTyped);
TARNWICK_REGISTER_KERNEL(weighted_budget, "weighted_budget", WeightedBudget);

}  // namespace tarnwick
