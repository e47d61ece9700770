#include "traversal/graph_search.h"

#include "dsl/bound_kernel.h"
#include "traversal/graph_adapter.h"

namespace tarnwick {

Result<SearchOutput<PathSet>> search_dsl(const Graph& graph, dsl::DslKernel kernel, RunOptions options) {
  // A binding error is returned as it is, and nothing runs.
  TW_ASSIGN_OR_RETURN(auto bound, dsl::BoundKernel::bind(graph.repo(), std::move(kernel)));
  options.max_revisits = 0;
  return search_with(graph.repo(), bound, std::move(options));
}

}  // namespace tarnwick
