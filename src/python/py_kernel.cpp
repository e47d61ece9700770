#include "python/py_kernel.h"

#include <Python.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "python/convert.h"
#include "python/py_reprs.h"

namespace py = pybind11;

namespace tarnwick::python {

namespace {

using dsl::Value;

std::string utf8(py::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

// The type's __name__ ("ndarray", not the "numpy.ndarray" of tp_name).
std::string type_name(py::handle object) {
  return py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>();
}

// Conversions call back into user code (__index__, __float__, serialize),
// which may resize the dict being walked; Python itself refuses that too.
void check_dict_size(py::handle dict, Py_ssize_t size) {
  if (PyDict_Size(dict.ptr()) != size) throw std::runtime_error("dictionary changed size during iteration");
}

// Calls f(key, value) for each entry in insertion order, holding its own
// references so that user code cannot free an entry in use.
template <class F>
void for_each_item(py::handle dict, F&& f) {
  const Py_ssize_t size = PyDict_Size(dict.ptr());
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    auto k = py::reinterpret_borrow<py::object>(key);
    auto v = py::reinterpret_borrow<py::object>(value);
    f(k, v);
    check_dict_size(dict, size);
  }
}

// Nesting deeper than any state needs. A fixed bound, not the interpreter's
// recursion limit, which a caller may raise far beyond what the C stack (and
// the recursive walks over values later on) can take.
constexpr int kMaxDepth = 256;

Value convert(py::handle object, int depth);

std::optional<Value> integer_value(py::handle object) {
  if (!PyIndex_Check(object.ptr())) return std::nullopt;
  auto index = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
  if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Value::u64(u);
  PyErr_Clear();
  long long i = PyLong_AsLongLong(index.ptr());
  if (!(i == -1 && PyErr_Occurred())) return Value::i64(i);
  PyErr_Clear();
  return std::nullopt;  // too large for both integer forms: a double, if it fits one
}

std::optional<Value> float_value(py::handle object) {
  double f = PyFloat_AsDouble(object.ptr());
  if (f == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Value::f64(f);
}

// NumPy scalars by their kind: np.bool_ is no int but has __float__ (it
// would become 1.0), and a signed NumPy integer stays signed; other NumPy
// scalars are refused. Only when NumPy is loaded can an object be one of
// its scalars.
std::optional<Value> numpy_value(py::handle object) {
  PyObject* loaded = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");  // borrowed
  if (!loaded) return std::nullopt;
  auto numpy = py::reinterpret_borrow<py::object>(loaded);
  auto is = [&](const char* name) {
    int r = PyObject_IsInstance(object.ptr(), numpy.attr(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  if (!is("generic")) return std::nullopt;
  if (is("bool_")) {
    int truth = PyObject_IsTrue(object.ptr());
    if (truth < 0) throw py::error_already_set();
    return Value::boolean(truth == 1);
  }
  if (is("signedinteger")) {
    long long i = PyLong_AsLongLong(py::int_(py::reinterpret_borrow<py::object>(object)).ptr());
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Value::i64(i);
  }
  if (is("unsignedinteger")) {
    unsigned long long u = PyLong_AsUnsignedLongLong(py::int_(py::reinterpret_borrow<py::object>(object)).ptr());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return Value::u64(u);
  }
  if (is("floating")) {
    double f = PyFloat_AsDouble(object.ptr());
    if (f == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return Value::f64(f);
  }
  // complex (whose __float__ drops the imaginary part), datetime64, ...
  throw py::type_error(std::string("cannot convert ") + type_name(object) + " to DSL value");
}

Value list_value(py::handle list, int depth) {
  dsl::ValueList items;
  items.reserve(static_cast<size_t>(PyList_GET_SIZE(list.ptr())));
  // The size is read anew each round: converting an element may run user
  // code that shrinks the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
    items.push_back(convert(item, depth));
  }
  return Value::list(std::move(items));
}

Value struct_value(py::handle dict, int depth) {
  dsl::FieldList fields;
  fields.reserve(static_cast<size_t>(PyDict_Size(dict.ptr())));
  for_each_item(dict, [&](py::handle key, py::handle value) {
    if (!PyUnicode_Check(key.ptr())) throw py::type_error("struct keys must be strings");
    fields.push_back(dsl::Field{utf8(key), convert(value, depth)});
  });
  return Value::structure(std::move(fields));
}

Value convert(py::handle object, int depth) {
  PyObject* obj = object.ptr();
  if (obj == Py_None) return Value::null();
  if (PyBool_Check(obj)) return Value::boolean(obj == Py_True);
  if (!PyLong_CheckExact(obj) && !PyFloat_CheckExact(obj) && !PyUnicode_Check(obj) && !PyList_Check(obj) &&
      !PyDict_Check(obj)) {
    if (auto scalar = numpy_value(object)) return std::move(*scalar);
  }
  if (auto integer = integer_value(object)) return std::move(*integer);
  if (auto real = float_value(object)) return std::move(*real);
  if (PyUnicode_Check(obj)) return Value::str(utf8(object));
  const bool list = PyList_Check(obj);
  if (list || PyDict_Check(obj)) {
    if (depth >= kMaxDepth) {
      PyErr_Format(PyExc_RecursionError, "values nested more than %d levels deep cannot be converted to DSL values",
                   kMaxDepth);
      throw py::error_already_set();
    }
    return list ? list_value(object, depth + 1) : struct_value(object, depth + 1);
  }
  throw py::type_error(std::string("cannot convert ") + type_name(object) + " to DSL value");
}

// A state.x that no slot defines reads Null on every edge, which is what a
// misspelt slot name does: say so while the kernel is built.
void warn_undefined_state(const dsl::DslKernel& kernel) {
  auto slots = kernel.slot_names();
  std::string defined;
  for (const auto& name : slots) {
    // Appended piece by piece: g++ 12 warns falsely on "literal" + string&&.
    if (!defined.empty()) defined += ", ";
    defined += debug_quote(name);
  }
  for (const auto& name : kernel.undefined_state_reads()) {
    std::string message = "the kernel reads state slot " + debug_quote(name) +
                          ", which neither initial_state nor next_state defines, so it is always null; " +
                          (slots.empty() ? std::string("the kernel defines no state slots")
                                         : "the defined slots are " + defined);
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
  }
}

py::handle require_dict(py::handle object, const char* name) {
  if (!PyDict_Check(object.ptr())) {
    throw py::type_error(std::string("argument '") + name + "': '" + type_name(object) +
                         "' object cannot be converted to 'dict'");
  }
  return object;
}

std::unique_ptr<PyKernel> make_kernel(py::handle visit, py::handle next_state, py::handle stop,
                                      py::handle initial_state) {
  require_dict(next_state, "next_state");
  require_dict(initial_state, "initial_state");

  std::vector<std::pair<std::string, std::string>> updates;
  updates.reserve(static_cast<size_t>(PyDict_Size(next_state.ptr())));
  for_each_item(next_state, [&](py::handle key, py::handle value) {
    if (!PyUnicode_Check(key.ptr())) throw py::type_error("next_state keys must be strings");
    updates.emplace_back(utf8(key), serialize_polars_expr(value));
  });

  std::vector<std::pair<std::string, Value>> initial;
  initial.reserve(static_cast<size_t>(PyDict_Size(initial_state.ptr())));
  for_each_item(initial_state, [&](py::handle key, py::handle value) {
    if (!PyUnicode_Check(key.ptr())) throw py::type_error("initial_state keys must be strings");
    initial.emplace_back(utf8(key), py_to_value(value));
  });

  std::string visit_json = serialize_polars_expr(visit);
  std::string stop_json = serialize_polars_expr(stop);
  auto kernel = value_or_raise(dsl::DslKernel::from_polars_json(visit_json, updates, stop_json, std::move(initial)));
  warn_undefined_state(kernel);
  return std::make_unique<PyKernel>(std::move(kernel));
}

}  // namespace

void PyKernel::check_thread() const {
  if (std::this_thread::get_id() != owner_) {
    throw std::runtime_error("_tarnwick.Kernel is unsendable, but sent to another thread");
  }
}

std::string serialize_polars_expr(py::handle object) {
  if (PyUnicode_Check(object.ptr())) return utf8(object);
  PyObject* meta = PyObject_GetAttrString(object.ptr(), "meta");
  if (!meta) {
    PyErr_Clear();
    throw py::type_error("expected a Polars Expr or serialized Polars expression JSON");
  }
  auto namespace_ = py::reinterpret_steal<py::object>(meta);
  py::object text = namespace_.attr("serialize")(py::arg("format") = "json");
  if (!PyUnicode_Check(text.ptr())) {
    throw py::type_error(std::string("'") + type_name(text) + "' object cannot be converted to 'str'");
  }
  return utf8(text);
}

Value py_to_value(py::handle object) { return convert(object, 0); }

void register_kernel(py::module_& m) {
  py::class_<PyKernel>(m, "Kernel", "Kernel(visit, next_state, stop, initial_state)\n--\n\n", py::module_local())
      .def(py::init(&make_kernel), py::arg("visit"), py::arg("next_state"), py::arg("stop"),
           py::arg("initial_state"))
      .def("__repr__", &kernel_repr);
}

}  // namespace tarnwick::python
