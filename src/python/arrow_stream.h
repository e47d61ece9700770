#pragma once

#include <arrow/api.h>
#include <pybind11/pybind11.h>

#include <memory>

namespace tarnwick::python {

// Reads a table handed over through the Arrow PyCapsule stream interface
// (`__arrow_c_stream__`) and requires it to hold exactly one record batch.
// `name` is the argument's name, used in every error.
std::shared_ptr<arrow::RecordBatch> one_batch(pybind11::handle table, const char* name);

}  // namespace tarnwick::python
