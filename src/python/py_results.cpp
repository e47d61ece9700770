/*
 * Turns a finished search into Python objects. SearchResult and SearchStats are pybind11 classes,
 * while each path is a lightweight SearchPath built with the C API; it keeps its SearchResult
 * alive and reads nodes, edges and states from it only when an attribute is accessed. DSL values
 * and state rows become Python scalars, lists and dicts through reference-counted helpers. The
 * result can also export itself as an Arrow C stream capsule for pyarrow or any other reader of
 * that interface. register_results creates the SearchPath type, so it must run before any path
 * object is made.
 */
#include "python/py_results.h"

#include <Python.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include <algorithm>
#include <ranges>
#include <span>
#include <string>
#include <utility>

#include "python/convert.h"
#include "python/result_table.h"

namespace py = pybind11;

namespace tarnwick::python {

// The shape is left empty here; the caller fills it in before the result reaches Python.
PySearchResult PySearchResult::from_result(PathSet paths, const SearchStats& stats) {
  return PySearchResult{std::move(paths), stats, {}};
}

namespace {

// The conversions below return new references, or null with the Python
// error set. They go through the C API directly: results of a hundred
// thousand paths are read in a loop, and the generic wrappers would cost
// several times the work itself.

PyObject* text_new(std::string_view text) {
  // Decodes as UTF-8; invalid bytes leave a UnicodeDecodeError set and return null.
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Declared ahead because lists and structs convert their elements through it recursively.
PyObject* value_new(const dsl::Value& value);

PyObject* list_new(const dsl::ValueList& items) {
  // PyList_New fills the slots with null, and PyList_SET_ITEM steals each item, so on failure one
  // DECREF of the list frees every item set so far.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = value_new(items[i]);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Sets dict[name] = value for each pair; steals nothing.
template <class Pairs, class Name, class Val>
PyObject* dict_new(const Pairs& pairs, Name name_of, Val value_of) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const auto& pair : pairs) {
    PyObject* key = text_new(name_of(pair));
    if (!key) {
      Py_DECREF(dict);
      return nullptr;
    }
    PyObject* item = value_new(value_of(pair));
    // PyDict_SetItem takes its own references, so key and item are released here on both success
    // and failure; Py_XDECREF covers a null item.
    if (!item || PyDict_SetItem(dict, key, item) != 0) {
      Py_DECREF(key);
      Py_XDECREF(item);
      Py_DECREF(dict);
      return nullptr;
    }
    Py_DECREF(key);
    Py_DECREF(item);
  }
  return dict;
}

PyObject* value_new(const dsl::Value& value) {
  using Kind = dsl::Value::Kind;
  // Every case returns a new reference. None is a shared singleton, which is why it needs the
  // explicit INCREF.
  switch (value.kind()) {
    case Kind::Null:
      Py_INCREF(Py_None);
      return Py_None;
    case Kind::Bool:
      return PyBool_FromLong(value.as_bool() ? 1 : 0);
    case Kind::I64:
      return PyLong_FromLongLong(value.as_i64());
    // U64 becomes a Python int, so values above 2**63-1 keep their exact magnitude.
    case Kind::U64:
      return PyLong_FromUnsignedLongLong(value.as_u64());
    case Kind::F64:
      return PyFloat_FromDouble(value.as_f64());
    case Kind::Str:
      return text_new(value.as_str());
    case Kind::List:
      return list_new(value.as_list());
    case Kind::Struct:
      return dict_new(
          value.as_struct(), [](const dsl::Field& f) -> std::string_view { return f.name; },
          [](const dsl::Field& f) -> const dsl::Value& { return f.value; });
  }
  // Reached only for a kind outside the enumeration; setting SystemError keeps the null-with-error
  // contract.
  PyErr_SetString(PyExc_SystemError, "value of unknown kind");
  return nullptr;
}

PyObject* state_new(const StateRow& row) {
  return dict_new(
      row, [](const auto& pair) -> std::string_view { return pair.first; },
      [](const auto& pair) -> const dsl::Value& { return pair.second; });
}

// Row `row` of the state columns, read in place unless it was kept whole.
PyObject* state_new(const StateColumns& columns, size_t row) {
  // Rows stored whole are converted as their own name-value rows. All other rows are gathered
  // across the shared columns, where column k holds the value of names[k].
  if (const StateRow* whole = columns.irregular(row)) return state_new(*whole);
  const auto& names = columns.names();
  return dict_new(
      std::views::iota(size_t{0}, names.size()), [&](size_t k) -> std::string_view { return names[k]; },
      [&](size_t k) -> const dsl::Value& { return columns.column(k)[row]; });
}

// Ints, or strs on a string graph (one graph never mixes the two).
template <class Index, class IdOf>
PyObject* ids_new(std::span<const Index> indices, IdOf id_of) {
  // One graph's ids are either all ints or all strs, so each id is converted by its own kind
  // without looking at the rest.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(indices.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < indices.size(); ++i) {
    const GraphId id = id_of(indices[i]);
    PyObject* item = id.is_u64() ? PyLong_FromUnsignedLongLong(id.u64()) : text_new(id.str());
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// The states of path i, start first; None when they were not recorded.
PyObject* intermediate_new(const PathSet& paths, size_t i) {
  const StateColumns* steps = paths.steps();
  if (!steps) {
    Py_INCREF(Py_None);
    return Py_None;
  }
  // The step rows follow the node list: path i's states begin at its node offset, one per node, so
  // the first one belongs to the start node.
  const size_t first = paths.node_offset(i);
  const size_t count = paths.nodes(i).size();
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
  if (!list) return nullptr;
  for (size_t k = 0; k < count; ++k) {
    PyObject* item = state_new(*steps, first + k);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), item);
  }
  return list;
}

// Turns a null from the helpers into the pending Python error as a C++ exception; otherwise it
// adopts the new reference without adding one.
py::object steal_or_raise(PyObject* object) {
  if (!object) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

// ---------------------------------------------------------------------------
// SearchPath: a plain C type rather than a bound class. Its objects are made
// by the hundred thousand and read attribute by attribute, and each one only
// points into the SearchResult that holds the path, which it keeps alive.

struct SearchPathObject {
  PyObject_HEAD
  PyObject* owner;  // the SearchResult; immutable, so `paths` stays valid
  // Points into the PathSet held by owner's result, and is valid only while owner is referenced.
  const PathSet* paths;
  // Position of this path within paths; callers create objects only for indices below
  // paths.size().
  size_t index;
};

PyTypeObject* search_path_type = nullptr;  // created once by register_results

// Called only from the type's own slots, where self is always a SearchPath, so the cast needs no
// check.
const SearchPathObject& path_of(PyObject* self) { return *reinterpret_cast<SearchPathObject*>(self); }

PyObject* node_ids_new(const PathSet& paths, size_t i) {
  // Engine node indices are mapped back to the graph's external ids, and every attribute access
  // builds a new list.
  const ExternalIds& ids = *paths.ids();
  return ids_new(paths.nodes(i), [&](NodeIndex n) { return ids.node(n); });
}
PyObject* edge_ids_new(const PathSet& paths, size_t i) {
  const ExternalIds& ids = *paths.ids();
  return ids_new(paths.edges(i), [&](EdgeRow e) { return ids.edge(e); });
}

PyObject* path_nodes(PyObject* self, void*) { return node_ids_new(*path_of(self).paths, path_of(self).index); }
PyObject* path_edges(PyObject* self, void*) { return edge_ids_new(*path_of(self).paths, path_of(self).index); }
// The final state is a fresh dict on each access, so mutating it never changes the result.
PyObject* path_state(PyObject* self, void*) {
  return state_new(path_of(self).paths->states(), path_of(self).index);
}
PyObject* path_intermediate(PyObject* self, void*) {
  return intermediate_new(*path_of(self).paths, path_of(self).index);
}

void path_dealloc(PyObject* self) {
  // Instances of a heap type hold a reference to it, so the type is released only after the memory
  // is freed. Dropping owner lets the SearchResult go.
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<SearchPathObject*>(self)->owner);
  type->tp_free(self);
  Py_DECREF(type);
}

// Installed as tp_new so that Python code cannot construct a SearchPath without a result behind
// it.
PyObject* path_new_refused(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "cannot create '_tarnwick.SearchPath' instances");
  return nullptr;
}

// The repr of a Python object, cut to `limit` characters.
std::string short_repr(py::handle object, size_t limit = 120) {
  std::string text = py::repr(object).cast<std::string>();
  if (text.size() > limit) text = text.substr(0, limit - 3) + "...";
  return text;
}

// The first few and the last ids, never a whole long path.
std::string ids_repr(const std::vector<GraphId>& ids) {
  // Past eight ids, shows the first six, then "..., " and the last one. With 10 ids it prints ids
  // 0 to 5, then at i == 6 jumps to 9 so that the last id follows. Eight or fewer ids print whole.
  constexpr size_t kHead = 6;
  auto one = [](const GraphId& id) {
    if (id.is_u64()) return std::to_string(id.u64());
    return short_repr(py::str(id.str()), 40);
  };
  std::string out = "[";
  const bool cut = ids.size() > kHead + 2;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (cut && i == kHead) {
      out += "..., ";
      i = ids.size() - 1;
    }
    out += one(ids[i]);
    if (i + 1 < ids.size()) out += ", ";
  }
  return out + "]";
}

PyObject* path_repr(PyObject* self) {
  // A repr slot must return null with the Python error set rather than let a C++ exception cross
  // the C boundary, hence the catch that restores the error.
  try {
    const SearchPathObject& object = path_of(self);
    const PathSet& paths = *object.paths;
    const size_t i = object.index;
    std::vector<GraphId> nodes;
    std::vector<GraphId> edges;
    for (NodeIndex n : paths.nodes(i)) nodes.push_back(paths.ids()->node(n));
    for (EdgeRow e : paths.edges(i)) edges.push_back(paths.ids()->edge(e));
    // Length counts edges, so a path of a single node has length 0.
    std::string text = "SearchPath(length=" + std::to_string(edges.size()) + ", nodes=" + ids_repr(nodes) +
                       ", edges=" + ids_repr(edges) +
                       ", state=" + short_repr(steal_or_raise(state_new(paths.states(), i)));
    // Intermediate states are summarised by their count, one per node, and never printed.
    if (paths.steps()) text += ", intermediate_states=<" + std::to_string(nodes.size()) + " states>";
    text += ")";
    return text_new(text);
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

// Read-only attributes, each recomputed on access; the all-null entry ends the table.
PyGetSetDef path_getset[] = {
    {"nodes", &path_nodes, nullptr, nullptr, nullptr},
    {"edges", &path_edges, nullptr, nullptr, nullptr},
    {"state", &path_state, nullptr, nullptr, nullptr},
    {"intermediate_states", &path_intermediate, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot path_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&path_dealloc)},
    {Py_tp_getset, path_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&path_repr)},
    {Py_tp_new, reinterpret_cast<void*>(&path_new_refused)},
    {0, nullptr},
};

// Item size 0 and default flags: instances have a fixed size, and without Py_TPFLAGS_BASETYPE the
// type cannot be subclassed.
PyType_Spec path_spec = {
    "_tarnwick.SearchPath", sizeof(SearchPathObject), 0, Py_TPFLAGS_DEFAULT, path_slots,
};

PyObject* search_path_new(PyObject* owner, const PathSet& paths, size_t index) {
  // PyObject_New only allocates, so every field is set here before the object is returned; the
  // owner reference is what keeps paths valid.
  SearchPathObject* object = PyObject_New(SearchPathObject, search_path_type);
  if (!object) return nullptr;
  Py_INCREF(owner);
  object->owner = owner;
  object->paths = &paths;
  object->index = index;
  return reinterpret_cast<PyObject*>(object);
}

// ---------------------------------------------------------------------------
// SearchResult

const PySearchResult& result_of(py::handle self) { return self.cast<const PySearchResult&>(); }

py::list paths_to_py(py::handle self) {
  const auto& paths = result_of(self).paths;
  // Every access to paths builds a new list of new SearchPath objects, each holding its own
  // reference to this result.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(paths.size()));
  if (!list) throw py::error_already_set();
  for (size_t i = 0; i < paths.size(); ++i) {
    PyObject* item = search_path_new(self.ptr(), paths, i);
    if (!item) {
      Py_DECREF(list);
      throw py::error_already_set();
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return py::reinterpret_steal<py::list>(list);
}

py::object path_at(py::handle self, py::handle index) {
  if (!PyIndex_Check(index.ptr())) {
    throw py::type_error(std::string("SearchResult indices must be integers, not '") + Py_TYPE(index.ptr())->tp_name +
                         "'");
  }
  // Integers beyond Py_ssize_t raise IndexError here. A negative index counts from the end: with 5
  // paths, -1 becomes 4, while -6 becomes -1 and fails the range check.
  Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
  const auto& paths = result_of(self).paths;
  const auto n = static_cast<Py_ssize_t>(paths.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) throw py::index_error("SearchResult index out of range");
  return steal_or_raise(search_path_new(self.ptr(), paths, static_cast<size_t>(i)));
}

// Capsule name that the Arrow PyCapsule interface requires for array streams.
constexpr const char* kStreamCapsule = "arrow_array_stream";

// Releases a stream nobody imported; an imported one was moved out and has
// nothing left to release.
void release_stream_capsule(PyObject* capsule) {
  // A null pointer means the capsule's name no longer matches. The lookup error is cleared because
  // a capsule destructor must not leave one pending.
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  if (!stream) {
    PyErr_Clear();
    return;
  }
  // A consumer that imports the stream takes its contents and sets release to null, so only an
  // unconsumed stream is released here. The struct allocated in export_stream is freed in both
  // cases.
  if (stream->release) stream->release(stream);
  delete stream;
}

py::object export_stream(const PySearchResult& result) {
  // The whole result is built as a table of record batches before export, one row per path.
  auto table = result_table(result);
  if (!table) to_py_runtime_err(table.error());
  auto reader = arrow::RecordBatchReader::Make(std::move(table->batches), table->schema);
  if (!reader.ok()) throw std::runtime_error("cannot export the result: " + reader.status().ToString());
  auto* stream = new ArrowArrayStream{};
  auto status = arrow::ExportRecordBatchReader(*reader, stream);
  if (!status.ok()) {
    delete stream;
    throw std::runtime_error("cannot export the result: " + status.ToString());
  }
  // If the capsule cannot be made, no capsule destructor will ever run, so the exported stream is
  // released and freed here.
  PyObject* capsule = PyCapsule_New(stream, kStreamCapsule, &release_stream_capsule);
  if (!capsule) {
    stream->release(stream);
    delete stream;
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(capsule);
}

// A consumer that asks for another schema gets the result cast to it where
// the cast succeeds (through pyarrow, which it then has); otherwise the
// result as it is, which the interface allows.
py::object arrow_c_stream(py::handle self, py::handle requested_schema) {
  const PySearchResult& result = result_of(self);
  // Any Python error on this route, from a missing pyarrow to a failed cast, drops back to the
  // unconverted stream, and the consumer then sees the native schema.
  if (!requested_schema.is_none()) {
    try {
      py::module_ pa = py::module_::import("pyarrow");
      py::object target = pa.attr("Schema").attr("_import_from_c_capsule")(requested_schema);
      py::object table = pa.attr("table")(self);
      // An equal schema skips the cast altogether.
      if (!table.attr("schema").attr("equals")(target).cast<bool>()) table = table.attr("cast")(target);
      return table.attr("__arrow_c_stream__")();
    } catch (py::error_already_set&) {
      // Not castable (or no pyarrow): ignored.
    }
  }
  return export_stream(result);
}

py::object to_arrow(py::handle self) {
  py::module_ pa;
  try {
    pa = py::module_::import("pyarrow");
  } catch (py::error_already_set& e) {
    // Only a missing pyarrow gets the explanatory ImportError; any other error raised during the
    // import propagates unchanged.
    if (!e.matches(PyExc_ImportError)) throw;
    throw py::import_error(
        "SearchResult.to_arrow needs pyarrow; any other reader of the Arrow PyCapsule stream interface, "
        "such as pl.DataFrame(result), takes the result as it is");
  }
  // pa.table reads the result through its __arrow_c_stream__ method.
  return pa.attr("table")(self);
}

std::string counters_repr(const SearchStats& s, bool all) {
  std::string out = "start_nodes=" + std::to_string(s.start_nodes) + ", path_entries=" +
                    std::to_string(s.path_entries) + ", evaluated_edges=" + std::to_string(s.evaluated_edges) +
                    ", accepted_edges=" + std::to_string(s.accepted_edges);
  // Only the stats repr (all true) includes rejected edges and skipped revisits; the result repr
  // leaves them out.
  if (all) {
    out += ", rejected_edges=" + std::to_string(s.rejected_edges) + ", skipped_revisits=" +
           std::to_string(s.skipped_revisits);
  }
  out += ", stopped_paths=" + std::to_string(s.stopped_paths) + ", max_depth=" + std::to_string(s.max_depth);
  // The payload counters of file-backed searches, only where they moved.
  const std::pair<const char*, uint64_t> lazy[] = {
      {"materialized_node_payloads", s.materialized_node_payloads},
      {"materialized_edge_payloads", s.materialized_edge_payloads},
      {"lazy_payload_read_calls", s.lazy_payload_read_calls},
      {"lazy_payload_requested_rows", s.lazy_payload_requested_rows},
      {"lazy_payload_selected_rows", s.lazy_payload_selected_rows},
      {"lazy_payload_row_groups", s.lazy_payload_row_groups},
  };
  // The six payload counters print all together or not at all: when every one is zero they are
  // left out, and a single nonzero counter brings in all six.
  if (std::any_of(std::begin(lazy), std::end(lazy), [](const auto& c) { return c.second != 0; })) {
    for (const auto& [name, value] : lazy) out += std::string(", ") + name + "=" + std::to_string(value);
  }
  return out;
}

// One getter per counter, chosen by member pointer at compile time, so each property reads its own
// field from the copied stats.
template <uint64_t SearchStats::*Counter>
uint64_t counter(const PySearchStats& self) {
  return self.stats.*Counter;
}

}  // namespace

// Raises the pending Python error when the conversion fails, for example on undecodable text.
py::object value_to_py(const dsl::Value& value) { return steal_or_raise(value_new(value)); }

py::dict state_to_py(const StateRow& row) {
  PyObject* dict = state_new(row);
  if (!dict) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(dict);
}

py::dict state_to_py(const StateColumns& columns, size_t row) {
  PyObject* dict = state_new(columns, row);
  if (!dict) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(dict);
}

void register_results(py::module_& m) {
  // module_local keeps these bindings private to this extension module, so another module that
  // binds the same C++ types does not collide with them.
  py::class_<PySearchResult>(m, "SearchResult", py::module_local())
      .def_property_readonly("paths", [](py::handle self) { return paths_to_py(self); })
      .def_property_readonly("stats", [](const PySearchResult& self) { return PySearchStats{self.stats}; })
      .def("__len__", [](const PySearchResult& self) { return self.paths.size(); })
      .def("__getitem__", &path_at)
      .def("__arrow_c_stream__", &arrow_c_stream, py::arg("requested_schema") = py::none())
      .def("to_arrow", &to_arrow,
           "to_arrow($self)\n--\n\n"
           "The paths as a pyarrow.Table, one row per path (the table that pa.table(result) reads).")
      .def("__repr__", [](const PySearchResult& self) {
        // The result repr shows the path count and the shorter set of counters, never the paths
        // themselves.
        return "SearchResult(paths=" + std::to_string(self.paths.size()) + ", " + counters_repr(self.stats, false) +
               ")";
      });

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
      .def_property_readonly("lazy_payload_row_groups", &counter<&SearchStats::lazy_payload_row_groups>)
      .def("__repr__",
           [](const PySearchStats& self) { return "SearchStats(" + counters_repr(self.stats, true) + ")"; });

  // A later registration in the same process reuses the existing type instead of creating a second
  // one.
  if (!search_path_type) {
    search_path_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&path_spec));
    if (!search_path_type) throw py::error_already_set();
  }
  // The module keeps one reference; ours lives as long as the process.
  m.add_object("SearchPath", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(search_path_type)));
}

}  // namespace tarnwick::python
