/*
 * Declares the Python entry point that runs a natively compiled kernel by name, the conversion of
 * its params to JSON, and the docstring bound with it.
 */
#pragma once

#include <pybind11/pybind11.h>

#include "python/py_graph.h"
#include "traversal/registry.h"

namespace tarnwick::python {

// The first line and the "--" separator follow CPython's text-signature convention, so
// inspect.signature shows the parameters and defaults written here.
inline constexpr const char* kSearchKernelDoc =
    "search_kernel($self, name, params, start_nodes, max_depth=None, max_paths=None, strategy=\"dfs\", "
    "parallel=True, intermediate_states=False, progress=False)\n--\n\n"
    "Runs the natively compiled kernel registered under `name`, configured at run time by `params`.\n\n"
    "`params` is converted to a JSON value (dict keys sorted; ints, floats, strs, lists, dicts and None)\n"
    "and passed unchanged to the registry's kernel builder (`try_build_kernel`), which validates it.\n\n"
    "No id remapping happens here: the Python layer above must translate node-label-valued parameters\n"
    "(a target node, for example) into engine ids before calling.\n\n"
    "The result is marshalled exactly as for `search`: a SearchResult with its paths and stats.";

// Python's params as JSON: None, bool, int (unsigned, else signed, else
// double), finite float, str, list, dict with str keys (sorted).
KernelParams py_dict_to_json(pybind11::handle object);

// Every argument arrives as a raw handle and is converted inside, each converter being given the
// parameter's name.
pybind11::object search_kernel(const PyGraph& self, pybind11::handle name, pybind11::handle params,
                               pybind11::handle start_nodes, pybind11::handle max_depth,
                               pybind11::handle max_paths, pybind11::handle strategy, pybind11::handle parallel,
                               pybind11::handle intermediate_states, pybind11::handle progress);

}  // namespace tarnwick::python
