#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "graph/ids.h"

namespace tarnwick::python {

// An external id from a Python argument: an int that fits u64, or a str.
// Anything else raises TypeError "argument '{name}': graph IDs must be int
// or str".
OwnedGraphId to_graph_id(pybind11::handle value, const char* name);

// None, or a non-negative int (TypeError for other types, OverflowError for
// negative or too large values).
std::optional<uint64_t> to_depth_limit(pybind11::handle value, const char* name);

// The binding's own wording for an argument of the wrong Python type:
// TypeError "argument '{name}': '{type}' object cannot be converted to
// '{expected}'".
[[noreturn]] void wrong_type(pybind11::handle object, const char* name, const char* expected);

// Start ids from any sequence but a str, in order.
std::vector<OwnedGraphId> to_start_nodes(pybind11::handle object);

// A str or a bool argument; other types raise wrong_type.
std::string to_str(pybind11::handle object, const char* name);
bool to_bool(pybind11::handle object, const char* name);

[[noreturn]] void to_py_value_err(const Error& error);
[[noreturn]] void to_py_runtime_err(const Error& error);

// A search that exhausts memory unwinds with std::bad_alloc, releasing all it
// held on the way; the caller gets a MemoryError saying how to bound it
// rather than the bare allocator message.
[[noreturn]] void raise_search_out_of_memory();
template <class F>
pybind11::object out_of_memory_as_error(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    raise_search_out_of_memory();
  }
}

template <class T>
T value_or_raise(Result<T> result) {
  if (!result) to_py_value_err(result.error());
  return std::move(*result);
}

// A new list of Python ints, built through the C API: the generic
// conversion costs too much on lists of millions of ids.
template <class T>
pybind11::list ints_to_py(std::span<const T> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (!list) throw pybind11::error_already_set();
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(values[i]));
    if (!item) {
      Py_DECREF(list);
      throw pybind11::error_already_set();
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return pybind11::reinterpret_steal<pybind11::list>(list);
}

// Ints if every id is an integer, otherwise strs (one graph never mixes
// the two kinds).
pybind11::list ids_to_py(std::span<const GraphId> ids);

}  // namespace tarnwick::python
