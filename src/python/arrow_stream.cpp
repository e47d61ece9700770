#include "python/arrow_stream.h"

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace tarnwick::python {

namespace {

constexpr const char* kStreamCapsule = "arrow_array_stream";

[[noreturn]] void arg_type_error(const char* name, const std::string& what) {
  throw py::type_error(std::string("argument '") + name + "': " + what);
}

[[noreturn]] void arg_value_error(const char* name, const std::string& what) {
  throw py::value_error(std::string("argument '") + name + "': " + what);
}

}  // namespace

StreamTable read_table(py::handle table, const char* name) {
  py::object method = py::getattr(table, "__arrow_c_stream__", py::none());
  if (!PyCallable_Check(method.ptr())) {
    arg_type_error(name, std::string("expected an Arrow table or stream exposing __arrow_c_stream__, got '") +
                             Py_TYPE(table.ptr())->tp_name + "'");
  }
  // An exception raised by the producer propagates unchanged.
  py::object capsule = method();
  if (!PyCapsule_IsValid(capsule.ptr(), kStreamCapsule)) {
    arg_type_error(name, "__arrow_c_stream__ must return a PyCapsule named 'arrow_array_stream'");
  }
  auto* source = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), kStreamCapsule));
  if (source == nullptr || source->release == nullptr) {
    arg_value_error(name, "the Arrow stream was already consumed");
  }
  // Importing moves the stream out of the capsule, which then releases nothing.
  auto reader = arrow::ImportRecordBatchReader(source);
  if (!reader.ok()) arg_value_error(name, "cannot import the Arrow stream: " + reader.status().ToString());
  StreamTable out{(*reader)->schema(), {}};
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    auto status = (*reader)->ReadNext(&batch);
    if (!status.ok()) arg_value_error(name, "cannot read the Arrow stream: " + status.ToString());
    if (!batch) break;
    out.batches.push_back(std::move(batch));
  }
  return out;
}

std::shared_ptr<arrow::RecordBatch> one_batch(StreamTable table, const char* name) {
  if (table.batches.size() > 1) {
    throw py::value_error(std::string(name) + " must be a single Arrow record batch");
  }
  if (table.batches.empty()) {
    // Producers export an empty table as a stream with no batch at all
    // (pyarrow does); it is still a table, of zero rows.
    auto empty = arrow::RecordBatch::MakeEmpty(table.schema);
    if (!empty.ok()) arg_value_error(name, "cannot build an empty table: " + empty.status().ToString());
    return *empty;
  }
  // The producer is foreign code: check offsets, lengths and UTF-8 before
  // any column is read in place.
  auto status = table.batches[0]->ValidateFull();
  if (!status.ok()) arg_value_error(name, "invalid Arrow data: " + status.ToString());
  return std::move(table.batches[0]);
}

}  // namespace tarnwick::python
