/*
 * Converts Python params into a KernelParams JSON value and runs a registered native kernel on a
 * graph for Python's search_kernel. py_dict_to_json walks the Python object recursively, charging
 * each level to Python's recursion budget through RecursionGuard, and number_to_json picks the
 * narrowest numeric kind for each number. search_kernel converts and checks every argument first,
 * then borrows the graph, attaches Ctrl-C and progress handling, and dispatches to a typed or
 * legacy kernel. Every route builds its Python result through the same finish step.
 */
#include "python/py_native.h"

#include <Python.h>

#include <cmath>
#include <string>
#include <utility>

#include "common/text.h"
#include "python/convert.h"
#include "python/py_interrupt.h"
#include "python/py_results.h"

namespace py = pybind11;

namespace tarnwick::python {

namespace {

// Guards against params nested deeply enough to exhaust the native stack:
// Python raises RecursionError instead.
class RecursionGuard {
 public:
  // Each converted level takes one step of Python's recursion budget. On overflow Python has
  // already set RecursionError, and the throw carries it out; no matching leave is owed because
  // the constructor never finished.
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while converting params to JSON")) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  // Not copyable, so each enter is matched by exactly one leave in the destructor, which also runs
  // when a nested conversion throws.
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Copies the UTF-8 bytes together with their length, so embedded NUL characters survive. A str
// that cannot be encoded, such as one with lone surrogates, raises the pending Python error.
std::string utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

[[noreturn]] void unsupported(PyObject* obj) {
  throw py::type_error(std::string("cannot convert ") + Py_TYPE(obj)->tp_name + " to JSON params");
}

// Integers (anything with __index__ that is not a float) are tried as unsigned 64-bit first, then
// as signed 64-bit, and only then fall through to a double. So 5 becomes uint64 5, -5 fails the
// unsigned read and becomes int64 -5, and 2**70 overflows both and becomes a double near 1.18e21.
KernelParams number_to_json(PyObject* obj) {
  if (PyIndex_Check(obj) && !PyFloat_Check(obj)) {
    // PyNumber_Index returns a new reference, hence the steal. If __index__ itself fails, its
    // error is dropped and the object is reported as an unsupported type.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj));
    if (!index) {
      PyErr_Clear();
      unsupported(obj);
    }
    unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
    // -1 cast to unsigned is also the genuine value 2**64-1, so only a pending error marks a
    // failed read.
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return KernelParams(uint64_t{u});
    PyErr_Clear();
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow == 0) {
      // A -1 result with an error set but no overflow is a failure other than range, so it is
      // propagated unchanged.
      if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
      return KernelParams(int64_t{s});
    }
  }
  // Reached by floats, by objects that offer only __float__, and by integers outside both 64-bit
  // ranges.
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    // An object whose __float__ refuses (a numpy array of several values):
    // not a number after all.
    PyErr_Clear();
    unsupported(obj);
  }
  // NaN and the infinities have no JSON form, so they are refused rather than converted.
  if (!std::isfinite(d)) throw py::value_error("cannot convert non-finite float to JSON");
  return KernelParams(d);
}

// Also counts types that implement __float__ without being int or float subclasses, so that they
// reach number_to_json.
bool is_number(PyObject* obj) {
  if (PyLong_Check(obj) || PyFloat_Check(obj) || PyIndex_Check(obj)) return true;
  const PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  return nb != nullptr && nb->nb_float != nullptr;
}

}  // namespace

KernelParams py_dict_to_json(py::handle object) {
  // Held for the whole call, so the depth charged equals the nesting depth of the lists and dicts.
  RecursionGuard guard;
  PyObject* obj = object.ptr();
  if (obj == Py_None) return KernelParams(nullptr);
  // Checked before numbers because bool is an int subclass; True must stay a JSON bool, not become
  // 1.
  if (PyBool_Check(obj)) return KernelParams(obj == Py_True);
  if (is_number(obj) && !PyUnicode_Check(obj)) return number_to_json(obj);
  if (PyUnicode_Check(obj)) return KernelParams(utf8(obj));
  if (PyList_Check(obj)) {
    KernelParams out = KernelParams::array();
    // Indexed anew each time: an element's conversion may run user code
    // that shrinks the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
      // The borrowed item is pinned by a new reference, so it outlives any change the recursive
      // call makes to the list.
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(obj, i));
      out.push_back(py_dict_to_json(item));
    }
    return out;
  }
  if (PyDict_Check(obj)) {
    KernelParams out = KernelParams::object();
    // The size is compared after each entry because converting a value can run user code that adds
    // or removes keys, and PyDict_Next cannot continue across such a change.
    const Py_ssize_t size = PyDict_Size(obj);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      py::object k = py::reinterpret_borrow<py::object>(key);
      py::object v = py::reinterpret_borrow<py::object>(value);
      // Only str keys are accepted; int or tuple keys raise TypeError rather than being turned
      // into strings.
      if (!PyUnicode_Check(key)) throw py::type_error("params keys must be strings");
      out[utf8(key)] = py_dict_to_json(v);
      if (PyDict_Size(obj) != size) throw std::runtime_error("dictionary changed size during iteration");
    }
    return out;
  }
  // Tuples, sets, bytes and every other type end here with a TypeError that names the type.
  unsupported(obj);
}

py::object search_kernel(const PyGraph& self, py::handle name, py::handle params, py::handle start_nodes,
                         py::handle max_depth, py::handle max_paths, py::handle strategy, py::handle parallel,
                         py::handle intermediate_states, py::handle progress) {
  // The thread check comes before any argument is read, so a call from the wrong thread fails the
  // same way whatever its arguments.
  self.check_thread();
  const std::string kernel_name = to_str(name, "name");
  auto starts = to_start_nodes(start_nodes);
  auto depth = to_depth_limit(max_depth, "max_depth");
  auto paths = to_depth_limit(max_paths, "max_paths");
  const std::string strategy_text = to_str(strategy, "strategy");
  const bool par = to_bool(parallel, "parallel");
  const bool states = to_bool(intermediate_states, "intermediate_states");
  const bool prog = to_bool(progress, "progress");

  // Params and strategy are converted before the graph is borrowed, so malformed input raises
  // without the graph being touched.
  const KernelParams json = py_dict_to_json(params);
  auto parsed = parse_strategy(strategy_text);
  if (!parsed) to_py_value_err(parsed.error());

  RunOptions options;
  options.start_nodes = std::move(starts);
  options.max_depth = depth;
  options.max_paths = paths;
  options.strategy = *parsed;
  options.parallel = par;
  options.intermediate_states = states;
  options.progress = prog;

  // The shared borrow is held until return, through both the run and the building of the Python
  // result.
  PyGraph::SharedBorrow borrow(self);
  const Repo& graph = self.graph().repo();
  // Ctrl-C and progress through sys.stderr, as for DSL searches.
  CallControl control;
  // Attached before options is moved into a run, so the control sees the caller's settings.
  control.attach(options);
  ResultShape shape;
  shape.string_ids = graph.identity().is_str();
  shape.intermediate_states = states;
  // Slot names are read from the first path's final state, so an empty result leaves shape.slots
  // empty. Because shape is moved into the result, finish runs at most once per call.
  auto finish = [&](PySearchResult result) {
    if (!result.paths.empty()) {
      for (const auto& slot : result.paths.states().row(0)) shape.slots.push_back(slot.first);
    }
    result.shape = std::move(shape);
    return py::cast(std::move(result));
  };
  auto typed_result = [&](Result<TypedOutput> out) {
    // Checked before the kernel's error, so an interrupted run raises the interruption even when
    // the kernel also returned an error or some paths.
    control.raise_if_interrupted();  // no partial result
    if (!out) to_py_runtime_err(out.error());
    return finish(PySearchResult::from_result(std::move(out->paths), out->stats));
  };
  return out_of_memory_as_error([&]() -> py::object {
    const TypedKernelEntry* typed = find_typed_kernel(kernel_name);
    // File-backed graphs accept only typed kernels. Lazy ones read payloads through the parquet
    // paths, and eager ones use the graph's typed cache.
    if (const auto& parquet = self.parquet()) {
      if (!typed) {
        to_py_value_err(Error("file-backed graph search requires a typed native kernel; " +
                              debug_quote(kernel_name) + " is not registered as typed"));
      }
      auto kernel = value_or_raise(typed->build(json));
      if (parquet->lazy) return typed_result(kernel->run_parquet_lazy(graph, parquet->paths, std::move(options)));
      return typed_result(kernel->run_eager_cached(graph, self.typed_cache(), std::move(options)));
    }
    // On an in-memory graph, a typed registration wins over a legacy kernel with the same name.
    if (typed) {
      auto kernel = value_or_raise(typed->build(json));
      return typed_result(kernel->run_eager_cached(graph, self.typed_cache(), std::move(options)));
    }
    // try_build_kernel can succeed yet return no kernel when the name is not registered. That case
    // is reported separately from invalid params.
    auto built = value_or_raise(try_build_kernel(kernel_name, json));
    if (!built) {
      to_py_value_err(Error("unknown kernel " + debug_quote(kernel_name) +
                            "; no legacy or typed native kernel is registered with that name"));
    }
    auto out = (*built)->run(graph, std::move(options));
    control.raise_if_interrupted();
    if (!out) to_py_runtime_err(out.error());
    return finish(PySearchResult::from_result(std::move(out->paths), out->stats));
  });
}

}  // namespace tarnwick::python
