#include <pybind11/pybind11.h>

#include "common/error.h"
#include "examples/kernels.h"
#include "python/py_graph.h"
#include "python/py_kernel.h"
#include "python/py_results.h"
#include "python/py_traversal.h"
#include "traversal/pool.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc =
    "Native core of tarnwick: an in-memory directed property graph with classic\n"
    "queries and programmable path searches.\n\n"
    "This is the canonical Python extension of the tarnwick library. All binding\n"
    "logic lives in the library itself, compiled in by its Python build option;\n"
    "this module only exposes it. Downstream extensions that provide native search\n"
    "kernels do not patch this module: they link the library and register their\n"
    "kernels through its load-time plug-in registration (see the examples/\n"
    "directory of the source tree for a minimal kernel extension).";

}  // namespace

// The module's name comes from the build: the canonical module is
// _tarnwick, and extension modules built with tarnwick_add_extension
// (cmake/tarnwick.cmake) carry the same body under their own name.
#ifndef TW_MODULE_NAME
#define TW_MODULE_NAME _tarnwick
#endif

// pybind11 3 initialises the module in multiple phases: PyInit_<name>
// returns the module definition and this body is its execution step.
PYBIND11_MODULE(TW_MODULE_NAME, m) {
  py::options options;
  // Docstrings carry the text signatures themselves ("name(args)\n--\n\n").
  options.disable_function_signatures();
  m.doc() = kModuleDoc;

  // The built-in kernels register themselves while the module loads; this
  // reference keeps their object file in the link.
  tarnwick::link_builtin_kernels();

  tarnwick::install_global_pool(tarnwick::available_threads());

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const tarnwick::InternalError& e) {
      PyErr_SetString(PyExc_SystemError, (std::string("internal error: ") + e.what()).c_str());
    }
  });

  tarnwick::python::register_graph(m);
  tarnwick::python::register_kernel(m);
  tarnwick::python::register_traversal(m);
  tarnwick::python::register_results(m);
  m.def("worker_thread_count", &tarnwick::worker_thread_count, "worker_thread_count()\n--\n\n");
}
