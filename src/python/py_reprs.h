#pragma once

#include <string>

#include "python/py_graph.h"
#include "python/py_kernel.h"
#include "python/py_traversal.h"

namespace tarnwick::python {

// What a notebook shows for the input classes: their size and make-up at a
// glance, never the whole contents of a large object.
std::string graph_repr(const PyGraph& graph);
std::string kernel_repr(const PyKernel& kernel);
std::string traversal_repr(const PyTraversal& traversal);

}  // namespace tarnwick::python
