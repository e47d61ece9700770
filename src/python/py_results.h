#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "dsl/value.h"
#include "graph/ids.h"
#include "traversal/kernel.h"
#include "traversal/path_set.h"
#include "traversal/stats.h"
#include "traversal/typed.h"

namespace tarnwick::python {

struct PySearchStats {
  SearchStats stats;
};

// What the paths of a result cannot tell when there are none, so that an
// empty result still exports the columns a non-empty one would have.
// Searches fill it in; left as it is, an empty result has integer ids, no
// state slots and no intermediate states.
struct ResultShape {
  bool string_ids = false;
  bool intermediate_states = false;
  std::vector<std::string> slots;  // state slot names, in slot order
};

// The paths stay in the engine's flat form: a SearchPath object is the
// result and an index, and builds its Python values when they are read.
// The set shares the graph's id columns and owns everything else, so the
// result outlives the graph.
struct PySearchResult {
  PathSet paths;  // in the order the engine returned them
  SearchStats stats;
  ResultShape shape;

  static PySearchResult from_result(PathSet paths, const SearchStats& stats);
};

pybind11::object value_to_py(const dsl::Value& value);
// A new dict; a repeated name keeps its first position and its last value.
pybind11::dict state_to_py(const StateRow& row);
// Row `row` of the columns as a new dict, as state_to_py of that row.
pybind11::dict state_to_py(const StateColumns& columns, size_t row);

// Adds SearchResult, SearchStats and SearchPath, in this order.
void register_results(pybind11::module_& m);

}  // namespace tarnwick::python
