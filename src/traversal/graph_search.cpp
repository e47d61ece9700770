#include "dsl/bound_kernel.h"
#include "graph/graph.h"
#include "traversal/graph_adapter.h"

namespace tarnwick {

Result<SearchOutput<GraphPath>> Graph::search(dsl::DslKernel kernel, RunOptions options) const {
  // A binding error is returned as it is, and nothing runs.
  TW_ASSIGN_OR_RETURN(auto bound, dsl::BoundKernel::bind(repo_, std::move(kernel)));
  options.max_revisits = 0;
  return search_with(repo_, bound, std::move(options));
}

}  // namespace tarnwick
