#pragma once

#include <arrow/api.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

namespace tarnwick::python {

// Everything an Arrow stream delivered: its schema and its batches.
struct StreamTable {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
};

// Reads a table handed over through the Arrow PyCapsule stream interface
// (`__arrow_c_stream__`) completely. `name` is the argument's name, used in
// every error.
StreamTable read_table(pybind11::handle table, const char* name);

// The table's single record batch; several batches are refused, never
// concatenated. A stream without batches is an empty table of its schema.
std::shared_ptr<arrow::RecordBatch> one_batch(StreamTable table, const char* name);

}  // namespace tarnwick::python
