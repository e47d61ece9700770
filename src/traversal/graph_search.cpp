#include "traversal/graph_search.h"

#include "dsl/bound_kernel.h"
#include "dsl/scalar_kernel.h"
#include "traversal/graph_adapter.h"

namespace tarnwick {

Result<SearchOutput<PathSet>> search_dsl(const Graph& graph, dsl::DslKernel kernel, RunOptions options) {
  // A binding error is returned as it is, and nothing runs.
  TW_ASSIGN_OR_RETURN(auto bound, dsl::BoundKernel::bind(graph.repo(), std::move(kernel)));
  options.max_revisits = 0;
  // States of up to four scalar slots (most searches: a cost, a depth) are
  // kept inline as scalars; the rest as values. One, two and four: each is
  // another instantiation of the engine.
  if (dsl::ScalarKernel<1>::fits(bound)) {
    return search_with(graph.repo(), dsl::ScalarKernel<1>(bound), std::move(options));
  }
  if (dsl::ScalarKernel<2>::fits(bound)) {
    return search_with(graph.repo(), dsl::ScalarKernel<2>(bound), std::move(options));
  }
  if (dsl::ScalarKernel<4>::fits(bound)) {
    return search_with(graph.repo(), dsl::ScalarKernel<4>(bound), std::move(options));
  }
  return search_with(graph.repo(), bound, std::move(options));
}

}  // namespace tarnwick
