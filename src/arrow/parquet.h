#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace parquet::arrow {
class FileReader;
}
namespace parquet {
class FileMetaData;
}

namespace tarnwick {

// The two files a graph was loaded from, node file first.
struct ParquetPaths {
  std::string nodes;
  std::string edges;
};

// One column to read and the name it gets in the result. Typed kernels use
// the same record to declare the payload columns they decode.
struct PayloadField {
  std::string column;  // the name in the file (or table)
  std::string alias;   // the name in the result

  static PayloadField plain(std::string column) {
    PayloadField f{column, std::move(column)};
    return f;
  }
  static PayloadField aliased(std::string column, std::string alias) {
    return PayloadField{std::move(column), std::move(alias)};
  }
  bool operator==(const PayloadField&) const = default;
};

// The file's Arrow schema, from its footer. Fails under "failed to open {}"
// or "failed to read parquet metadata from {}" (the path).
Result<std::shared_ptr<arrow::Schema>> parquet_schema(const std::string& path);

// Every row of the named top-level columns, as one batch whose columns carry
// the fields' aliases. No fields: a batch without columns holding the file's
// row count.
Result<std::shared_ptr<arrow::RecordBatch>> read_projected_parquet(const std::string& path,
                                                                   const std::vector<PayloadField>& fields);

// None: empty_batch(0); one: that batch, shared; more: the columns of all
// batches concatenated in order, under the first batch's schema.
Result<std::shared_ptr<arrow::RecordBatch>> concat_batches(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// A batch with no columns and an explicit row count.
Result<std::shared_ptr<arrow::RecordBatch>> empty_batch(int64_t rows);

// The batch with each column renamed to the alias of the field naming it.
Result<std::shared_ptr<arrow::RecordBatch>> alias_batch(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                        const std::vector<PayloadField>& fields);

}  // namespace tarnwick
