#include "dsl/bound_kernel.h"

#include <algorithm>
#include <span>
#include <string_view>

namespace tarnwick::dsl {
namespace {

std::vector<std::string> collect_slot_names(const DslKernel& kernel) {
  std::vector<std::string> names;
  names.reserve(kernel.initial_state.size() + kernel.next_state.size());
  for (const auto& entry : kernel.initial_state) names.push_back(entry.first);
  for (const auto& entry : kernel.next_state) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<BoundExpr> bind_expr(ParsedExpr expr, const Repo& graph, std::span<const std::string> slot_names) {
  return std::move(expr).try_map_column(
      [&](ColumnRef&& ref) { return BoundColumn::bind(ref, graph, slot_names); });
}

// Position of `name` in the sorted `names`; the caller guarantees it is there.
size_t slot_of(std::span<const std::string> names, std::string_view name) {
  auto it = std::lower_bound(names.begin(), names.end(), name,
                             [](const std::string& a, std::string_view b) { return a < b; });
  if (it == names.end() || *it != name) invariant_failed("next_state slot missing from the slot names");
  return static_cast<size_t>(it - names.begin());
}

// The sorted initial values laid out in slot order; a slot without one
// starts as Null.
BoundKernel::State build_initial(std::span<const std::string> slot_names,
                                 const std::vector<std::pair<std::string, Value>>& initial) {
  BoundKernel::State state;
  state.reserve(slot_names.size());
  for (const auto& name : slot_names) {
    auto it = std::lower_bound(initial.begin(), initial.end(), name,
                               [](const auto& entry, const std::string& n) { return entry.first < n; });
    bool found = it != initial.end() && it->first == name;
    state.emplace_back(found ? it->second : Value());
  }
  return state;
}

}  // namespace

Result<BoundKernel> BoundKernel::bind(const Repo& graph, DslKernel kernel) {
  const Identity& identity = graph.identity();
  auto slot_names = collect_slot_names(kernel);
  TW_ASSIGN_OR_RETURN(auto visit, bind_expr(std::move(kernel.visit), graph, slot_names));
  std::vector<Update> updates;
  updates.reserve(kernel.next_state.size());
  for (auto& [name, expr] : kernel.next_state) {
    TW_ASSIGN_OR_RETURN(auto bound, bind_expr(std::move(expr), graph, slot_names));
    updates.push_back(Update{slot_of(slot_names, name), Compiled(std::move(bound), identity)});
  }
  TW_ASSIGN_OR_RETURN(auto stop, bind_expr(std::move(kernel.stop), graph, slot_names));
  auto initial = build_initial(slot_names, kernel.initial_state);
  return BoundKernel(std::move(slot_names), std::move(initial), Compiled(std::move(visit), identity),
                     Compiled(std::move(stop), identity), std::move(updates));
}

Result<Value> BoundKernel::Compiled::evaluate(const EvalCtx& ctx) const {
  Value value;
  if (program && program->run(ctx, value)) return value;
  return eval(expr, ctx);
}

Result<bool> BoundKernel::decide_slow(const Compiled& expr, const EvalCtx& ctx) {
  TW_ASSIGN_OR_RETURN(Value value, eval(expr.expr, ctx));
  return truthy(value);
}

Result<BoundKernel::State> BoundKernel::next_state(const EdgeCtx<State>& ctx) const {
  if (ctx.state.size() != slot_names_.size()) invariant_failed("state does not match the kernel's slots");
  EvalCtx parent = eval_ctx(ctx);
  State next = ctx.state;
  for (const auto& update : updates_) {
    TW_ASSIGN_OR_RETURN(auto value, update.expr.evaluate(parent));
    next[update.slot] = StateValue(std::move(value));
  }
  return next;
}

StateRow BoundKernel::state_row(const State& state) const {
  StateRow row;
  size_t n = std::min(slot_names_.size(), state.size());
  row.reserve(n);
  for (size_t i = 0; i < n; ++i) row.emplace_back(slot_names_[i], state[i].to_value());
  return row;
}

}  // namespace tarnwick::dsl
