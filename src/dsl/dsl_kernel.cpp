/*
 * Parses the parts of a kernel from Polars JSON text and reports on its state slots.
 * from_polars_json sorts initial_state by name, then parses visit, each next_state entry and stop
 * in that order, and returns the first parse failure with its context. slot_names merges the
 * initial_state and next_state names into one sorted list. undefined_state_reads walks every
 * expression with for_each_column and looks up each state read in that list.
 */
#include "dsl/dsl_kernel.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "dsl/polars_json.h"

namespace tarnwick::dsl {

namespace {

// Calls f on each column in the tree, depth first and in operand order. Literal and element nodes
// hold none, and the requires branch catches the four operator node kinds, the only ones with
// args.
template <class F>
void for_each_column(const Expr<ColumnRef>& expr, F& f) {
  using E = Expr<ColumnRef>;
  std::visit(
      [&](const auto& node) {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, E::ColumnNode>) {
          f(node.column);
        } else if constexpr (std::is_same_v<N, E::AliasNode>) {
          for (const auto& child : node.inner) for_each_column(child, f);
        } else if constexpr (std::is_same_v<N, E::TernaryNode>) {
          for (const auto& child : node.branches) for_each_column(child, f);
        } else if constexpr (requires { node.args; }) {
          for (const auto& child : node.args) for_each_column(child, f);
        }
      },
      expr.node());
}

}  // namespace

std::vector<std::string> DslKernel::slot_names() const {
  std::vector<std::string> names;
  for (const auto& entry : initial_state) names.push_back(entry.first);
  for (const auto& entry : next_state) names.push_back(entry.first);
  // Sorting, then unique, drops repeats: initial a, b and next b, c give a, b, b, c and then a, b,
  // c. undefined_state_reads binary-searches this sorted result.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> DslKernel::undefined_state_reads() const {
  const auto defined = slot_names();
  std::vector<std::string> out;
  auto check = [&](const ColumnRef& column) {
    if (column.kind != ColumnRef::Kind::State) return;
    if (std::binary_search(defined.begin(), defined.end(), column.field)) return;
    // The linear search keeps each missing name once, at its first reading.
    if (std::find(out.begin(), out.end(), column.field) == out.end()) out.push_back(column.field);
  };
  // Walking visit, then next_state in the caller's order, then stop, fixes the order of the
  // result.
  for_each_column(visit, check);
  for (const auto& entry : next_state) for_each_column(entry.second, check);
  for_each_column(stop, check);
  return out;
}

Result<DslKernel> DslKernel::from_polars_json(std::string_view visit,
                                              const std::vector<std::pair<std::string, std::string>>& next_state,
                                              std::string_view stop,
                                              std::vector<std::pair<std::string, Value>> initial_state) {
  // Stable, so entries with the same name keep the caller's relative order.
  std::stable_sort(initial_state.begin(), initial_state.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  TW_ASSIGN_OR_RETURN(auto visit_expr, with_context(parse_polars_json(visit), "invalid visit expression"));
  std::vector<std::pair<std::string, Expr<ColumnRef>>> updates;
  updates.reserve(next_state.size());
  for (const auto& [name, text] : next_state) {
    TW_ASSIGN_OR_RETURN(auto expr, with_context(parse_polars_json(text), "invalid next_state expression"));
    updates.emplace_back(name, std::move(expr));
  }
  TW_ASSIGN_OR_RETURN(auto stop_expr, with_context(parse_polars_json(stop), "invalid stop expression"));
  return DslKernel{std::move(visit_expr), std::move(stop_expr), std::move(updates), std::move(initial_state)};
}

}  // namespace tarnwick::dsl
