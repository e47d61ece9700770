#include "python/py_results.h"

#include <Python.h>

#include <span>
#include <string>
#include <utility>

#include "python/convert.h"

namespace py = pybind11;

namespace tarnwick::python {

namespace {

py::object steal_or_raise(PyObject* object) {
  if (!object) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

py::str text_to_py(std::string_view text) {
  PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!str) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(str);
}

std::vector<OwnedGraphId> own(const std::vector<GraphId>& ids) {
  std::vector<OwnedGraphId> out;
  out.reserve(ids.size());
  for (const GraphId& id : ids) {
    if (id.is_u64()) {
      out.emplace_back(id.u64());
    } else {
      out.emplace_back(std::string(id.str()));
    }
  }
  return out;
}

py::list owned_ids_to_py(const std::vector<OwnedGraphId>& ids) {
  std::vector<GraphId> views;
  views.reserve(ids.size());
  for (const OwnedGraphId& id : ids) views.push_back(id.view());
  return ids_to_py(views);
}

py::list list_to_py(const dsl::ValueList& items) {
  py::list out(items.size());
  for (size_t i = 0; i < items.size(); ++i) out[i] = value_to_py(items[i]);
  return out;
}

py::dict struct_to_py(const dsl::FieldList& fields) {
  py::dict out;
  for (const dsl::Field& field : fields) out[text_to_py(field.name)] = value_to_py(field.value);
  return out;
}

py::object intermediate_to_py(const std::optional<std::vector<StateRow>>& rows) {
  if (!rows) return py::none();
  py::list out(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) out[i] = state_to_py((*rows)[i]);
  return out;
}

py::list paths_to_py(const std::vector<PySearchPath>& paths) {
  py::list out(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) out[i] = py::cast(PySearchPath(paths[i]));
  return out;
}

template <uint64_t SearchStats::*Counter>
uint64_t counter(const PySearchStats& self) {
  return self.stats.*Counter;
}

}  // namespace

PySearchPath PySearchPath::from_path(GraphPath path) {
  return PySearchPath{own(path.nodes), own(path.edges), std::move(path.state), std::move(path.intermediate_states)};
}

PySearchResult PySearchResult::from_result(std::vector<GraphPath> paths, const SearchStats& stats) {
  PySearchResult result{{}, stats};
  result.paths.reserve(paths.size());
  for (GraphPath& path : paths) result.paths.push_back(PySearchPath::from_path(std::move(path)));
  return result;
}

PySearchResult PySearchResult::from_owned_result(std::vector<OwnedGraphPath> paths, const SearchStats& stats) {
  PySearchResult result{{}, stats};
  result.paths.reserve(paths.size());
  for (OwnedGraphPath& path : paths) {
    result.paths.push_back(PySearchPath{std::move(path.nodes), std::move(path.edges), std::move(path.state),
                                        std::move(path.intermediate_states)});
  }
  return result;
}

py::object value_to_py(const dsl::Value& value) {
  using Kind = dsl::Value::Kind;
  switch (value.kind()) {
    case Kind::Null:
      return py::none();
    case Kind::Bool:
      return py::bool_(value.as_bool());
    case Kind::I64:
      return steal_or_raise(PyLong_FromLongLong(value.as_i64()));
    case Kind::U64:
      return steal_or_raise(PyLong_FromUnsignedLongLong(value.as_u64()));
    case Kind::F64:
      return steal_or_raise(PyFloat_FromDouble(value.as_f64()));
    case Kind::Str:
      return text_to_py(value.as_str());
    case Kind::List:
      return list_to_py(value.as_list());
    case Kind::Struct:
      return struct_to_py(value.as_struct());
  }
  throw InternalError("value of unknown kind");
}

py::dict state_to_py(const StateRow& row) {
  py::dict out;
  for (const auto& [name, value] : row) out[text_to_py(name)] = value_to_py(value);
  return out;
}

void register_results(py::module_& m) {
  py::class_<PySearchResult>(m, "SearchResult", py::module_local())
      .def_property_readonly("paths", [](const PySearchResult& self) { return paths_to_py(self.paths); })
      .def_property_readonly("stats", [](const PySearchResult& self) { return PySearchStats{self.stats}; });

  py::class_<PySearchStats>(m, "SearchStats", py::module_local())
      .def_property_readonly("start_nodes", &counter<&SearchStats::start_nodes>)
      .def_property_readonly("path_entries", &counter<&SearchStats::path_entries>)
      .def_property_readonly("evaluated_edges", &counter<&SearchStats::evaluated_edges>)
      .def_property_readonly("accepted_edges", &counter<&SearchStats::accepted_edges>)
      .def_property_readonly("rejected_edges", &counter<&SearchStats::rejected_edges>)
      .def_property_readonly("skipped_revisits", &counter<&SearchStats::skipped_revisits>)
      .def_property_readonly("stopped_paths", &counter<&SearchStats::stopped_paths>)
      .def_property_readonly("max_depth", &counter<&SearchStats::max_depth>)
      .def_property_readonly("materialized_node_payloads", &counter<&SearchStats::materialized_node_payloads>)
      .def_property_readonly("materialized_edge_payloads", &counter<&SearchStats::materialized_edge_payloads>)
      .def_property_readonly("lazy_payload_read_calls", &counter<&SearchStats::lazy_payload_read_calls>)
      .def_property_readonly("lazy_payload_requested_rows", &counter<&SearchStats::lazy_payload_requested_rows>)
      .def_property_readonly("lazy_payload_selected_rows", &counter<&SearchStats::lazy_payload_selected_rows>)
      .def_property_readonly("lazy_payload_row_groups", &counter<&SearchStats::lazy_payload_row_groups>);

  py::class_<PySearchPath>(m, "SearchPath", py::module_local())
      .def_property_readonly("nodes", [](const PySearchPath& self) { return owned_ids_to_py(self.nodes); })
      .def_property_readonly("edges", [](const PySearchPath& self) { return owned_ids_to_py(self.edges); })
      .def_property_readonly("state", [](const PySearchPath& self) { return state_to_py(self.state); })
      .def_property_readonly("intermediate_states",
                             [](const PySearchPath& self) { return intermediate_to_py(self.intermediate_states); });
}

}  // namespace tarnwick::python
