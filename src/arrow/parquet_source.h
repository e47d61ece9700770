#pragma once

#include <arrow/api.h>
#include <arrow/io/file.h>

#include <memory>
#include <string>
#include <vector>

#include "arrow/parquet.h"
#include "common/error.h"

namespace parquet::arrow {
class FileReader;
}

namespace tarnwick {

// An open Parquet file with its footer read: what every read of the file
// starts from. The metadata is parsed once; readers are built from it.
struct ParquetSource {
  std::string path;
  std::shared_ptr<arrow::io::ReadableFile> file;
  std::shared_ptr<parquet::FileMetaData> metadata;
  std::shared_ptr<arrow::Schema> schema;  // derived from the footer
  int64_t num_rows = 0;

  // Fails under "failed to open {}" or "failed to read parquet metadata
  // from {}". A footer whose row groups do not add up to its row count is
  // refused here: rows are addressed by their position in the file.
  static Result<ParquetSource> open(const std::string& path);

  // A second descriptor of the same open file, so that a read does not
  // depend on anything another read did to its handle.
  Result<std::shared_ptr<arrow::io::ReadableFile>> clone_handle() const;

  // A reader over `file` built from the kept metadata (no second footer
  // read); fails under "failed to build parquet reader for {}".
  Result<std::unique_ptr<parquet::arrow::FileReader>> reader(
      std::shared_ptr<arrow::io::ReadableFile> file) const;

  // The given top-level columns of the given row groups, in that order, as
  // one batch (with the columns even when no row is read). Reader failures
  // come under "failed to build parquet reader for {}", data failures under
  // "failed to read parquet data from {}".
  Result<std::shared_ptr<arrow::RecordBatch>> read_groups(std::shared_ptr<arrow::io::ReadableFile> handle,
                                                          const std::vector<int>& groups,
                                                          const std::vector<int>& top_level) const;

  // Positions of the fields' columns among the top-level fields, in field
  // order; "missing parquet column {:?}" for one the file lacks.
  Result<std::vector<int>> top_level_columns(const std::vector<PayloadField>& fields) const;

  // Rows in each row group, in order.
  std::vector<int64_t> row_group_rows() const;
};

// The Parquet leaf columns under the given top-level fields, which is how
// the reader names a projection (a list or struct field has several).
Result<std::vector<int>> leaf_columns(const parquet::arrow::FileReader& reader, const std::vector<int>& top_level);

// A batch of `schema` with no rows, so that an empty file still has its
// columns.
Result<std::shared_ptr<arrow::RecordBatch>> empty_batch_of(const std::shared_ptr<arrow::Schema>& schema);

// An error carrying an Arrow status (its code and message).
Error arrow_status_error(const arrow::Status& status);

}  // namespace tarnwick
