#pragma once

#include <arrow/api.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "common/error.h"
#include "python/py_results.h"

namespace tarnwick::python {

// Field metadata marking a Utf8 state field whose values are JSON texts:
// the values of that field had kinds with no common Arrow type.
inline constexpr const char* kEncodingKey = "tarnwick.encoding";
inline constexpr const char* kJsonEncoding = "json";

// Rows per record batch: large results come in several batches, which keeps
// every 32-bit offset of the List and Utf8 columns far from overflowing.
inline constexpr size_t kResultBatchRows = size_t{1} << 18;

// The paths of a result as Arrow record batches, one row per path in the
// result's order: start, end, length, nodes, edges, state and, when
// intermediate states were recorded, intermediate_states. A result without
// paths gives the schema and no batch.
struct ResultTable {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
};

Result<ResultTable> result_table(const PySearchResult& result, size_t batch_rows = kResultBatchRows);

}  // namespace tarnwick::python
