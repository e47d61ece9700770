#include "python/py_interrupt.h"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string_view>

namespace py = pybind11;

namespace tarnwick::python {

namespace {

// A handler's exception stays pending while the native call winds down; no
// other Python code runs until the call raises it.
bool signals_pending() { return PyErr_CheckSignals() != 0; }

// sys.stderr.write(text) and flush(). Failures are dropped, as for the
// standard error stream: progress never affects the search.
void write_to_sys_stderr(std::string_view text) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* stream = PySys_GetObject("stderr");  // borrowed
  if (stream && stream != Py_None) {
    PyObject* line = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (line) {
      PyObject* written = PyObject_CallMethod(stream, "write", "O", line);
      Py_XDECREF(written);
      Py_DECREF(line);
      PyObject* flushed = PyObject_CallMethod(stream, "flush", nullptr);
      Py_XDECREF(flushed);
    }
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

// Whether sys.stderr is a terminal, which decides between the spinner line
// and plain lines.
bool sys_stderr_is_terminal() {
  PyObject* stream = PySys_GetObject("stderr");
  if (!stream || stream == Py_None) return false;
  PyObject* answer = PyObject_CallMethod(stream, "isatty", nullptr);
  const bool terminal = answer && PyObject_IsTrue(answer) == 1;
  Py_XDECREF(answer);
  PyErr_Clear();
  return terminal;
}

}  // namespace

CallControl::CallControl() : interrupt_(&signals_pending) {}

void CallControl::attach(RunOptions& options) {
  options.interrupt = &interrupt_;
  if (options.progress) {
    progress_.write = &write_to_sys_stderr;
    progress_.terminal = sys_stderr_is_terminal();
    options.progress_output = &progress_;
  }
}

void CallControl::raise_if_interrupted() const {
  if (interrupt_.stop_requested() && PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace tarnwick::python
