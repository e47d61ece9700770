#pragma once

#include <arrow/api.h>

#include <memory>
#include <utility>

#include "arrow/parquet.h"
#include "common/error.h"

namespace tarnwick {

// A node table and an edge table, in that order.
using TablePair = std::pair<std::shared_ptr<arrow::RecordBatch>, std::shared_ptr<arrow::RecordBatch>>;

// Both files whole. Every node column keeps its name; the edges' endpoint
// columns ("src_id" or else "src", "dest_id" or else "dest") become `src`
// and `dest`, the alternative not chosen is left out, every other column
// keeps its name.
Result<TablePair> read_parquet_tables(const ParquetPaths& paths);

// Only what the topology needs: node `id`; edge `id`, `src`, `dest` (the
// endpoints chosen as above).
Result<TablePair> read_parquet_topology(const ParquetPaths& paths);

}  // namespace tarnwick
