#pragma once

#include "common/error.h"
#include "dsl/dsl_kernel.h"
#include "graph/graph.h"
#include "traversal/config.h"
#include "traversal/engine.h"
#include "traversal/path_set.h"

namespace tarnwick {

// A path search with a kernel of Polars expressions: binds the kernel
// against the graph's payload tables, then runs the engine. The paths
// borrow ids from the graph.
Result<SearchOutput<PathSet>> search_dsl(const Graph& graph, dsl::DslKernel kernel, RunOptions options);

}  // namespace tarnwick
