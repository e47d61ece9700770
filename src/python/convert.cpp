#include "python/convert.h"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace tarnwick::python {

namespace {

std::string arg_message(const char* name, const std::string& what) {
  return std::string("argument '") + name + "': " + what;
}

PyObject* graph_id_to_py(const GraphId& id) {
  if (id.is_u64()) return PyLong_FromUnsignedLongLong(id.u64());
  auto s = id.str();
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

}  // namespace

OwnedGraphId to_graph_id(py::handle value, const char* name) {
  PyObject* obj = value.ptr();
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) throw py::error_already_set();
    return OwnedGraphId(std::string(data, static_cast<size_t>(size)));
  }
  if (PyIndex_Check(obj)) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj));
    if (!index) throw py::error_already_set();
    unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return OwnedGraphId(uint64_t{v});
    PyErr_Clear();  // negative or beyond u64: not an id
  }
  throw py::type_error(arg_message(name, "graph IDs must be int or str"));
}

std::optional<uint64_t> to_depth_limit(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  PyObject* obj = value.ptr();
  if (!PyIndex_Check(obj)) {
    throw py::type_error(arg_message(
        name, std::string("'") + Py_TYPE(obj)->tp_name + "' object cannot be interpreted as an integer"));
  }
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  long long as_signed = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow < 0 || (overflow == 0 && as_signed < 0)) {
    PyErr_SetString(PyExc_OverflowError, arg_message(name, "can't convert negative int to unsigned").c_str());
    throw py::error_already_set();
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, arg_message(name, "int too big to convert").c_str());
    throw py::error_already_set();
  }
  return uint64_t{v};
}

// The binding's own wording for an argument of the wrong Python type.
[[noreturn]] void wrong_type(py::handle object, const char* name, const char* expected) {
  throw py::type_error(std::string("argument '") + name + "': '" + Py_TYPE(object.ptr())->tp_name +
                       "' object cannot be converted to '" + expected + "'");
}

// Any sequence but a str, whose characters would otherwise pass as ids. A
// tuple snapshot keeps the walk safe from user code (an element's __index__)
// that changes the caller's list meanwhile.
std::vector<OwnedGraphId> to_start_nodes(py::handle object) {
  if (PyUnicode_Check(object.ptr())) {
    throw py::type_error("argument 'start_nodes': a str is not accepted as a sequence of ids");
  }
  if (!PySequence_Check(object.ptr())) wrong_type(object, "start_nodes", "Sequence");
  auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(object.ptr()));
  if (!items) throw py::error_already_set();
  std::vector<OwnedGraphId> ids;
  ids.reserve(items.size());
  for (py::handle item : items) ids.push_back(to_graph_id(item, "start_nodes"));
  return ids;
}

std::string to_str(py::handle object, const char* name) {
  if (!PyUnicode_Check(object.ptr())) wrong_type(object, name, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

bool to_bool(py::handle object, const char* name) {
  if (!PyBool_Check(object.ptr())) wrong_type(object, name, "bool");
  return object.ptr() == Py_True;
}


void to_py_value_err(const Error& error) { throw py::value_error(error.to_string()); }

// pybind11 reports std::runtime_error as RuntimeError. An error that says
// where it happened raises a RuntimeError of the same text carrying that as
// exception notes (PEP 678), which tracebacks show.
void to_py_runtime_err(const Error& error) {
  if (error.notes().empty()) throw std::runtime_error(error.to_string());
  // Ids and names come from user data: never let a bad byte change the exception.
  auto text = [](const std::string& s) {
    PyObject* t = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(t);
  };
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(text(error.to_string()));
  py::list notes;
  for (const auto& note : error.notes()) notes.append(text(note));
  // add_note exists from Python 3.11; before it, __notes__ is the protocol.
  if (py::hasattr(exc, "add_note")) {
    for (auto note : notes) exc.attr("add_note")(note);
  } else {
    exc.attr("__notes__") = notes;
  }
  PyErr_SetObject(PyExc_RuntimeError, exc.ptr());
  throw py::error_already_set();
}

py::list ids_to_py(std::span<const GraphId> ids) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (!list) throw py::error_already_set();
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* item = graph_id_to_py(ids[i]);
    if (!item) {
      Py_DECREF(list);
      throw py::error_already_set();
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return py::reinterpret_steal<py::list>(list);
}

void raise_search_out_of_memory() {
  PyErr_SetString(PyExc_MemoryError,
                  "the search ran out of memory; bound it with max_depth or max_paths, or search from fewer "
                  "start nodes");
  throw pybind11::error_already_set();
}

}  // namespace tarnwick::python
