/*
 * Binds the Python `Graph` class: each function turns Python arguments into graph ids, limits,
 * paths or Arrow batches, takes a borrow of the PyGraph, runs the Graph or Repo call and copies
 * the answer into new Python lists. The traversals and the shortest path first try the `_u64`
 * variant when every id is an integer, and fall back to the GraphId variant when that variant
 * declines. Searches run under a CallControl, so a pending signal's exception replaces any result.
 * Shared borrows guard reads; set_payloads takes the exclusive borrow and clears the typed payload
 * cache. register_graph attaches all of it to the class.
 */
#include "python/py_graph.h"

#include <memory>

#include "common/text.h"
#include "python/arrow_stream.h"
#include "python/convert.h"
#include "python/py_native.h"
#include "python/py_interrupt.h"
#include "python/py_reprs.h"
#include "python/py_results.h"
#include "python/py_traversal.h"
#include "traversal/graph_search.h"

namespace py = pybind11;

namespace tarnwick::python {

namespace {

// The first line, followed by "--" and a blank line, is CPython's text-signature form, which
// inspect.signature reads for the parameter list.
constexpr const char* kSetPayloadsDoc =
    "set_payloads($self, nodes, edges)\n--\n\n"
    "Replaces the payload tables in place, reusing the existing topology.\n\n"
    "Used by lazy graphs to have column-projected payload batches before a search.\n"
    "This is only used for optimizations, for example in cases where nodes/edges contain many columns\n"
    "and we want to lazily pull their payloads to reduce memory strain.\n"
    "Each table must have one row per node/edge in internal-ID order.";

// Integer components go through ints_to_py, one new list per component, placed into an outer list
// of the same length.
py::list components_to_py(const std::vector<std::vector<uint64_t>>& components) {
  py::list out(components.size());
  for (size_t i = 0; i < components.size(); ++i) {
    out[i] = ints_to_py(std::span<const uint64_t>(components[i]));
  }
  return out;
}

// String or mixed ids go through ids_to_py, which yields ints or strs per component.
py::list components_to_py(const std::vector<std::vector<GraphId>>& components) {
  py::list out(components.size());
  for (size_t i = 0; i < components.size(); ++i) out[i] = ids_to_py(components[i]);
  return out;
}

// `fast` and `general` are pointers to Graph members. The fast one answers a Result whose value is
// an optional list: nullopt means it declines, and the call falls through to `general` with the
// same id and limit.
template <class Fast, class General>
py::list walk(const PyGraph& self, py::handle start, std::optional<uint64_t> limit, Fast fast,
              General general) {
  // The id is converted before the borrow and the interrupt scope exist, so a bad `start`, or user
  // `__index__` code, runs with the graph untouched.
  auto id = to_graph_id(start, "start");
  PyGraph::SharedBorrow borrow(self);
  const Graph& g = self.graph();
  CallControl control;
  InterruptScope scope(control.interrupt());
  if (id.is_u64()) {
    auto answer = (g.*fast)(id.u64(), limit);
    // Checked before value_or_raise: when a signal stopped the walk, its exception
    // (KeyboardInterrupt for Ctrl-C) is raised in place of whatever error the stopped walk
    // reported.
    control.raise_if_interrupted();
    auto ids = value_or_raise(std::move(answer));
    // An empty optional skips this return and falls through to the general walk.
    if (ids) return ints_to_py(std::span<const uint64_t>(*ids));
  }
  auto ids = (g.*general)(id, limit);
  control.raise_if_interrupted();
  return ids_to_py(value_or_raise(std::move(ids)));
}

py::list bfs(const PyGraph& self, py::handle start, py::handle max_depth) {
  self.check_thread();
  // max_depth is converted before start, so when both are bad the max_depth error is the one
  // raised; None gives no limit.
  auto limit = to_depth_limit(max_depth, "max_depth");
  return walk(self, start, limit, &Graph::bfs_u64, &Graph::bfs);
}

py::list dfs(const PyGraph& self, py::handle start, py::handle max_depth) {
  self.check_thread();
  auto limit = to_depth_limit(max_depth, "max_depth");
  return walk(self, start, limit, &Graph::dfs_u64, &Graph::dfs);
}

py::list reachable_nodes(const PyGraph& self, py::handle start) {
  self.check_thread();
  // A breadth-first walk with no depth limit.
  return walk(self, start, std::nullopt, &Graph::bfs_u64, &Graph::bfs);
}

py::object shortest_path(const PyGraph& self, py::handle source, py::handle target) {
  self.check_thread();
  auto s = to_graph_id(source, "source");
  auto t = to_graph_id(target, "target");
  PyGraph::SharedBorrow borrow(self);
  const Graph& g = self.graph();
  CallControl control;
  InterruptScope scope(control.interrupt());
  // The fast path needs both ids as integers. Its answer nests two optionals: the outer one empty
  // means it declines, and the inner one empty means no path, returned as None.
  if (s.is_u64() && t.is_u64()) {
    auto fast = g.shortest_path_u64(s.u64(), t.u64());
    control.raise_if_interrupted();
    auto answer = value_or_raise(std::move(fast));
    if (answer) {
      if (!*answer) return py::none();
      return ints_to_py(std::span<const uint64_t>(**answer));
    }
  }
  auto general = g.shortest_path(s, t);
  control.raise_if_interrupted();
  auto path = value_or_raise(std::move(general));
  if (!path) return py::none();
  return ids_to_py(*path);
}

py::list weakly_connected_components(const PyGraph& self) {
  self.check_thread();
  PyGraph::SharedBorrow borrow(self);
  const Graph& g = self.graph();
  CallControl control;
  InterruptScope scope(control.interrupt());
  // An empty optional from the integer variant falls through to the general one.
  if (auto fast = g.weakly_connected_components_u64()) {
    control.raise_if_interrupted();
    return components_to_py(*fast);
  }
  auto components = g.weakly_connected_components();
  control.raise_if_interrupted();
  return components_to_py(components);
}

// `degrees` names a Repo accessor returning a vector; the borrow lasts until the values are copied
// into Python ints.
template <class T>
py::list degree_list(const PyGraph& self, const std::vector<T>& (Repo::*degrees)() const) {
  self.check_thread();
  PyGraph::SharedBorrow borrow(self);
  return ints_to_py(std::span<const T>((self.graph().repo().*degrees)()));
}

std::unique_ptr<PyGraph> make_graph(py::handle nodes, py::handle edges) {
  // Both streams are read fully before either is reduced to one batch, so a failing edges stream
  // is reported ahead of a multi-batch nodes table.
  auto node_table = read_table(nodes, "nodes");
  auto edge_table = read_table(edges, "edges");
  auto node_batch = one_batch(std::move(node_table), "nodes");
  auto edge_batch = one_batch(std::move(edge_table), "edges");
  auto graph = value_or_raise(Graph::from_tables(std::move(node_batch), std::move(edge_batch)));
  return std::make_unique<PyGraph>(std::move(graph));
}

void set_payloads(PyGraph& self, py::handle nodes, py::handle edges) {
  self.check_thread();
  // Taken before any stream is read: while another call holds a borrow, this raises "Already
  // borrowed" and leaves both streams unconsumed.
  PyGraph::ExclusiveBorrow borrow(self);
  auto node_table = read_table(nodes, "nodes");
  auto edge_table = read_table(edges, "edges");
  auto node_batch = one_batch(std::move(node_table), "nodes");
  auto edge_batch = one_batch(std::move(edge_table), "edges");
  auto status = self.graph().repo().set_payloads(*node_batch, *edge_batch);
  if (!status) to_py_value_err(status.error());
  // Reached only when set_payloads succeeded; the cache holds payloads decoded from the old
  // tables, so it must not outlive them.
  self.reset_typed_cache();
}

// A file-system path argument as os.fspath gives it, encoded the way the
// operating system expects. Bytes paths are refused: messages quote paths
// as text.
std::string to_path(py::handle value, const char* name) {
  // PyOS_FSPath accepts str, bytes and os.PathLike; its own error is cleared and replaced by the
  // binding's wording.
  py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(value.ptr()));
  if (!path) {
    PyErr_Clear();
    throw py::type_error(std::string("argument '") + name + "': expected str or os.PathLike, got '" +
                         Py_TYPE(value.ptr())->tp_name + "'");
  }
  if (!PyUnicode_Check(path.ptr())) {
    throw py::type_error(std::string("argument '") + name + "': expected a str path, got '" +
                         Py_TYPE(path.ptr())->tp_name + "'");
  }
  // Encoded with the file-system encoding, the bytes handed to the loaders.
  py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
  if (!encoded) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// Graph.from_parquet: the argument checks come first, so that a bad
// `payloads` value never opens a file; a failed load creates no graph.
std::unique_ptr<PyGraph> from_parquet(py::handle /*cls*/, py::handle nodes, py::handle edges, py::handle payloads) {
  std::string node_path = to_path(nodes, "nodes");
  std::string edge_path = to_path(edges, "edges");
  if (!PyUnicode_Check(payloads.ptr())) {
    throw py::type_error(std::string("argument 'payloads': expected str, got '") + Py_TYPE(payloads.ptr())->tp_name +
                         "'");
  }
  // Safe to cast: the str check above has already passed.
  const std::string mode = payloads.cast<std::string>();
  if (mode != "eager" && mode != "lazy") {
    throw py::value_error("payloads must be 'eager' or 'lazy', got " + debug_quote(mode));
  }
  const bool lazy = mode == "lazy";
  // Lazy mode loads only the topology; eager mode loads the payloads as well.
  auto graph = value_or_raise(lazy ? Graph::from_parquet_topology(node_path, edge_path)
                                   : Graph::from_parquet(node_path, edge_path));
  auto out = std::make_unique<PyGraph>(std::move(graph));
  // Records the paths and the mode on the new graph.
  out->set_parquet(PyParquetPayloads{ParquetPaths{std::move(node_path), std::move(edge_path)}, lazy});
  return out;
}

// What an empty result needs to export the columns a full one would have.
ResultShape shape_of(const PyGraph& self, const PyTraversal& t) {
  ResultShape shape;
  shape.string_ids = self.graph().repo().identity().is_str();
  shape.intermediate_states = t.options().intermediate_states;
  // The slot names follow initial_state's order, which comes from the dict's insertion order.
  for (const auto& slot : t.kernel().initial_state) shape.slots.push_back(slot.first);
  return shape;
}

// Runs a DSL search. The interpreter lock stays held throughout; worker
// threads never touch Python objects. Results are copied out of the graph
// before returning.
py::object search(const PyGraph& self, py::handle traversal) {
  self.check_thread();
  // Checked here so a wrong type gets the binding's message rather than pybind11's cast error.
  if (!py::isinstance<PyTraversal>(traversal)) {
    throw py::type_error(std::string("argument 'traversal': expected Traversal, got '") +
                         Py_TYPE(traversal.ptr())->tp_name + "'");
  }
  const auto& t = traversal.cast<const PyTraversal&>();
  // The traversal is bound to its creating thread just as the graph is.
  t.check_thread();
  PyGraph::SharedBorrow borrow(self);
  CallControl control;
  // A copy: attach points this copy, not the traversal's own options, at `control`, which lives
  // until the lambda returns.
  auto options = t.options();
  control.attach(options);
  // A std::bad_alloc from the search or from copying its result becomes a MemoryError with advice
  // on bounding the search.
  return out_of_memory_as_error([&] {
    auto out = search_dsl(self.graph(), t.kernel(), std::move(options));
    control.raise_if_interrupted();  // no partial result
    // Errors carrying notes become a RuntimeError with those notes attached.
    if (!out) to_py_runtime_err(out.error());
    auto result = PySearchResult::from_result(std::move(out->paths), out->stats);
    // Set even when there are paths, so an empty result still exports the same columns.
    result.shape = shape_of(self, t);
    return py::cast(std::move(result));
  });
}

}  // namespace

void PyGraph::check_thread() const {
  if (std::this_thread::get_id() != owner_) {
    throw std::runtime_error("_tarnwick.Graph is unsendable, but sent to another thread");
  }
}

PyGraph::SharedBorrow::SharedBorrow(const PyGraph& g) : owner_(g) {
  // A value of -1 means an exclusive borrow is held; any count of shared borrows may coexist, and
  // each destructor gives one back.
  if (g.borrows_ < 0) throw std::runtime_error("Already mutably borrowed");
  ++g.borrows_;
}

PyGraph::ExclusiveBorrow::ExclusiveBorrow(PyGraph& g) : owner_(g) {
  // Only a graph with no borrow at all can be borrowed exclusively; the destructor resets the
  // count to 0.
  if (g.borrows_ != 0) throw std::runtime_error("Already borrowed");
  g.borrows_ = -1;
}

void register_graph(py::module_& m) {
  // module_local keeps this registration private to the extension, so another pybind11 module
  // binding PyGraph does not clash with it.
  py::class_<PyGraph>(m, "Graph", "Graph(nodes, edges)\n--\n\n", py::module_local())
      .def(py::init(&make_graph), py::arg("nodes"), py::arg("edges"))
      .def("set_payloads", &set_payloads, kSetPayloadsDoc, py::arg("nodes"), py::arg("edges"))
      .def_property_readonly("node_count",
                             [](const PyGraph& self) {
                               self.check_thread();
                               return self.graph().repo().node_count();
                             })
      .def_property_readonly("edge_count",
                             [](const PyGraph& self) {
                               self.check_thread();
                               return self.graph().repo().edge_count();
                             })
      .def("degrees", [](const PyGraph& self) { return degree_list(self, &Repo::degrees); },
           "degrees($self)\n--\n\n")
      .def("in_degrees", [](const PyGraph& self) { return degree_list(self, &Repo::in_degrees); },
           "in_degrees($self)\n--\n\n")
      .def("out_degrees", [](const PyGraph& self) { return degree_list(self, &Repo::out_degrees); },
           "out_degrees($self)\n--\n\n")
      .def("bfs", &bfs, "bfs($self, start, max_depth=None)\n--\n\n", py::arg("start"),
           py::arg("max_depth") = py::none())
      .def("dfs", &dfs, "dfs($self, start, max_depth=None)\n--\n\n", py::arg("start"),
           py::arg("max_depth") = py::none())
      .def("reachable_nodes", &reachable_nodes, "reachable_nodes($self, start)\n--\n\n", py::arg("start"))
      .def("shortest_path", &shortest_path, "shortest_path($self, source, target)\n--\n\n", py::arg("source"),
           py::arg("target"))
      .def("weakly_connected_components", &weakly_connected_components,
           "weakly_connected_components($self)\n--\n\n")
      .def("search", &search, "search($self, traversal)\n--\n\n", py::arg("traversal"))
      .def("search_kernel", &search_kernel, kSearchKernelDoc, py::arg("name"), py::arg("params"),
           py::arg("start_nodes"), py::arg("max_depth") = py::none(), py::arg("max_paths") = py::none(),
           py::arg("strategy") = "dfs", py::arg("parallel") = true, py::arg("intermediate_states") = false,
           py::arg("progress") = false)
      .def("__repr__", &graph_repr);
  // A class method proper, not a static one, so that its signature's $cls
  // is what Python passes.
  py::object graph_class = m.attr("Graph");
  // Built as a plain function scoped to the class; the classmethod wrapper below makes Python pass
  // the class as `cls`.
  py::cpp_function load(
      [](py::handle cls, py::handle nodes, py::handle edges, py::handle payloads) -> py::object {
        auto graph = from_parquet(cls, nodes, edges, payloads);
        return py::cast(std::move(graph));
      },
      py::name("from_parquet"), py::scope(graph_class), py::arg("cls"), py::arg("nodes"), py::arg("edges"),
      py::arg("payloads") = "eager", "from_parquet($cls, nodes, edges, payloads=\"eager\")\n--\n\n");
  // PyClassMethod_New returns a new reference, which reinterpret_steal takes over.
  graph_class.attr("from_parquet") = py::reinterpret_steal<py::object>(PyClassMethod_New(load.ptr()));
}

}  // namespace tarnwick::python
