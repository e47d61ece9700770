/*
 * Builds one-line reprs of Graph, Kernel and Traversal from node and edge counts, id kinds,
 * payload schemas and run options. Each embedded Python repr is cut to a fixed length, and only
 * the first few columns or ids are listed, so even a large object prints compactly.
 */
#include "python/py_reprs.h"

#include <arrow/api.h>

#include <algorithm>
#include <string>
#include <vector>

#include "python/py_results.h"

namespace py = pybind11;

namespace tarnwick::python {

namespace {

// Keeps at most limit characters, the last three being "...": a 50-character text with limit 40
// becomes its first 37 characters plus "...". Callers pass limits well above 3.
std::string cut(std::string text, size_t limit) {
  if (text.size() > limit) text = text.substr(0, limit - 3) + "...";
  return text;
}

std::string py_repr(py::handle object, size_t limit) { return cut(py::repr(object).cast<std::string>(), limit); }

// {name: type, ...} of a payload table, the first few columns only.
std::string columns(const std::shared_ptr<arrow::RecordBatch>& table) {
  // With 10 fields, eight are listed and then ", ... (10 columns)"; a missing payload table prints
  // as "{}".
  constexpr int kShown = 8;
  if (!table) return "{}";
  const auto& schema = *table->schema();
  std::string out = "{";
  const int n = schema.num_fields();
  for (int i = 0; i < std::min(n, kShown); ++i) {
    if (i > 0) out += ", ";
    out += schema.field(i)->name() + ": " + cut(schema.field(i)->type()->ToString(), 40);
  }
  if (n > kShown) out += ", ... (" + std::to_string(n) + " columns)";
  return out + "}";
}

std::string id_text(const OwnedGraphId& id) {
  if (id.is_u64()) return std::to_string(id.u64());
  // String ids go through Python's repr, so quoting and escapes match what Python itself prints.
  return py_repr(py::str(id.str()), 40);
}

std::string ids_text(const std::vector<OwnedGraphId>& ids) {
  constexpr size_t kShown = 6;
  std::string out = "[";
  for (size_t i = 0; i < std::min(ids.size(), kShown); ++i) {
    if (i > 0) out += ", ";
    out += id_text(ids[i]);
  }
  if (ids.size() > kShown) out += ", ... (" + std::to_string(ids.size()) + " ids)";
  return out + "]";
}

std::string limit_text(const std::optional<size_t>& limit) {
  return limit ? std::to_string(*limit) : std::string("None");
}

// The initial state is converted to a Python dict, and that dict's repr is shown, cut to 200
// characters.
std::string initial_state_text(const dsl::DslKernel& kernel) {
  StateRow row(kernel.initial_state.begin(), kernel.initial_state.end());
  return py_repr(state_to_py(row), 200);
}

std::string names_text(const dsl::DslKernel& kernel) {
  std::string out = "[";
  // Only the names of the next_state entries are listed, not their expressions.
  for (size_t i = 0; i < kernel.next_state.size(); ++i) {
    if (i > 0) out += ", ";
    out += py_repr(py::str(kernel.next_state[i].first), 40);
  }
  return out + "]";
}

std::string dsl_kernel_repr(const dsl::DslKernel& k) {
  return "Kernel(initial_state=" + initial_state_text(k) + ", next_state=" + names_text(k) + ")";
}

}  // namespace

std::string graph_repr(const PyGraph& graph) {
  const Repo& repo = graph.graph().repo();
  std::string out = "Graph(nodes=" + std::to_string(repo.node_count()) +
                    ", edges=" + std::to_string(repo.edge_count()) +
                    ", ids=" + (repo.identity().is_str() ? "str" : "int") +
                    ", node_payload=" + columns(repo.node_payload()) +
                    ", edge_payload=" + columns(repo.edge_payload());
  // Lazy is False both for in-memory graphs and for file-backed graphs that were loaded eagerly.
  const bool lazy = graph.parquet() && graph.parquet()->lazy;
  out += std::string(", lazy=") + (lazy ? "True" : "False");
  return out + ")";
}

std::string kernel_repr(const PyKernel& kernel) { return dsl_kernel_repr(kernel.kernel()); }

std::string traversal_repr(const PyTraversal& traversal) {
  // Any strategy other than Dfs prints as 'bfs'.
  const RunOptions o = traversal.options();
  return "Traversal(start_nodes=" + ids_text(o.start_nodes) +
         ", strategy=" + (o.strategy == Strategy::Dfs ? "'dfs'" : "'bfs'") +
         ", max_depth=" + limit_text(o.max_depth) + ", max_paths=" + limit_text(o.max_paths) +
         ", parallel=" + (o.parallel ? "True" : "False") +
         ", intermediate_states=" + (o.intermediate_states ? "True" : "False") +
         ", progress=" + (o.progress ? "True" : "False") + ", kernel=" + dsl_kernel_repr(traversal.kernel()) + ")";
}

}  // namespace tarnwick::python
