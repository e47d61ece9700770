#include "dsl/dsl_kernel.h"

#include <algorithm>

#include "dsl/polars_json.h"

namespace tarnwick::dsl {

Result<DslKernel> DslKernel::from_polars_json(std::string_view visit,
                                              const std::vector<std::pair<std::string, std::string>>& next_state,
                                              std::string_view stop,
                                              std::vector<std::pair<std::string, Value>> initial_state) {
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
