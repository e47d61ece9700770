/*
 * Binds the Python `Traversal` class. Its constructor takes every argument as a raw handle and
 * converts them one by one, in parameter order, with the shared converters. It then passes the
 * results to PyTraversal::make, which validates the strategy and stores a copy of the kernel. The
 * traversal remembers the thread that built it, and check_thread compares the calling thread
 * against that one. options() turns the stored settings into a fresh RunOptions for each search.
 */
#include "python/py_traversal.h"

#include <Python.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "python/convert.h"
#include "python/py_reprs.h"

namespace py = pybind11;

namespace tarnwick::python {

namespace {

// The signature line followed by "--" and a blank line is the form from which CPython reads a text
// signature for the class, so it has to match the parameters and defaults registered in
// register_traversal.
constexpr const char* kTraversalDoc =
    "Traversal(kernel, start_nodes, max_depth=None, max_paths=None, strategy=\"dfs\", parallel=True, "
    "intermediate_states=False, progress=False)\n--\n\n";

// The type is tested before the cast so that a wrong object is reported through wrong_type, naming
// the argument. The kernel's thread check runs before its engine kernel is copied.
const PyKernel& to_kernel(py::handle object) {
  if (!py::isinstance<PyKernel>(object)) wrong_type(object, "kernel", "Kernel");
  const auto& kernel = object.cast<const PyKernel&>();
  kernel.check_thread();
  return kernel;
}

// The arguments arrive untyped so that the converters report bad values, each error labelled with
// its parameter name, instead of pybind11's overload errors. Conversions run in parameter order,
// so the first bad argument is the one reported.
PyTraversal make_traversal(py::handle kernel, py::handle start_nodes, py::handle max_depth, py::handle max_paths,
                           py::handle strategy, py::handle parallel, py::handle intermediate_states,
                           py::handle progress) {
  const PyKernel& k = to_kernel(kernel);
  auto starts = to_start_nodes(start_nodes);
  auto depth = to_depth_limit(max_depth, "max_depth");
  // max_paths goes through the same converter as max_depth, so it accepts the same values; the
  // second argument only labels errors.
  auto paths = to_depth_limit(max_paths, "max_paths");
  auto strategy_text = to_str(strategy, "strategy");
  bool par = to_bool(parallel, "parallel");
  bool states = to_bool(intermediate_states, "intermediate_states");
  bool prog = to_bool(progress, "progress");
  return PyTraversal::make(k, std::move(starts), depth, paths, strategy_text, par, states, prog);
}

}  // namespace

PyTraversal PyTraversal::make(const PyKernel& kernel, std::vector<OwnedGraphId> start_nodes,
                              std::optional<uint64_t> max_depth, std::optional<uint64_t> max_paths,
                              std::string_view strategy, bool parallel, bool intermediate_states, bool progress) {
  auto parsed = parse_strategy(strategy);
  if (!parsed) to_py_value_err(parsed.error());
  // The private constructor records the current thread as owner_, so the thread that calls make
  // owns the traversal.
  PyTraversal t(kernel.kernel());
  t.max_depth_ = max_depth;
  t.max_paths_ = max_paths;
  t.start_nodes_ = std::move(start_nodes);
  t.strategy_ = *parsed;
  t.parallel_ = parallel;
  t.intermediate_states_ = intermediate_states;
  t.progress_ = progress;
  return t;
}

void PyTraversal::check_thread() const {
  if (std::this_thread::get_id() != owner_) {
    throw std::runtime_error("_tarnwick.Traversal is unsendable, but sent to another thread");
  }
}

// Each call copies the stored start nodes into a new RunOptions, so the same traversal can run any
// number of searches.
RunOptions PyTraversal::options() const {
  RunOptions options;
  options.max_depth = max_depth_;
  options.max_paths = max_paths_;
  options.start_nodes = start_nodes_;
  options.max_revisits = 0;
  options.strategy = strategy_;
  options.parallel = parallel_;
  options.intermediate_states = intermediate_states_;
  options.progress = progress_;
  return options;
}

void register_traversal(py::module_& m) {
  // py::module_local keeps this binding private to this extension module, so it does not clash
  // with another module that binds the same C++ type.
  py::class_<PyTraversal>(m, "Traversal", kTraversalDoc, py::module_local())
      .def(py::init(&make_traversal), py::arg("kernel"), py::arg("start_nodes"), py::arg("max_depth") = py::none(),
           py::arg("max_paths") = py::none(), py::arg("strategy") = "dfs", py::arg("parallel") = true,
           py::arg("intermediate_states") = false, py::arg("progress") = false)
      .def("__repr__", &traversal_repr);
}

}  // namespace tarnwick::python
