#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "dsl/value.h"
#include "graph/ids.h"
#include "traversal/kernel.h"
#include "traversal/stats.h"
#include "traversal/typed.h"

namespace tarnwick::python {

// One result path with owned ids, so that it outlives the graph it came from.
struct PySearchPath {
  std::vector<OwnedGraphId> nodes;  // start first
  std::vector<OwnedGraphId> edges;  // one fewer than nodes
  StateRow state;
  std::optional<std::vector<StateRow>> intermediate_states;

  // Copies the ids out of the graph's storage; takes the state rows over.
  static PySearchPath from_path(GraphPath path);
};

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

struct PySearchResult {
  std::vector<PySearchPath> paths;  // in the order the engine returned them
  SearchStats stats;
  ResultShape shape;

  static PySearchResult from_result(std::vector<GraphPath> paths, const SearchStats& stats);
  // Typed native paths already own their ids: moved over, not copied.
  static PySearchResult from_owned_result(std::vector<OwnedGraphPath> paths, const SearchStats& stats);
};

pybind11::object value_to_py(const dsl::Value& value);
// A new dict; a repeated name keeps its first position and its last value.
pybind11::dict state_to_py(const StateRow& row);

// Adds SearchResult, SearchStats and SearchPath, in this order.
void register_results(pybind11::module_& m);

}  // namespace tarnwick::python
