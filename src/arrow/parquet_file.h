#pragma once

#include <arrow/api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "arrow/parquet.h"
#include "common/error.h"

namespace tarnwick {

struct ParquetSource;

// One Parquet file kept open for reading chosen rows of chosen columns, as
// a file-backed search asks for payloads. The footer is parsed once, at
// open; every read builds its reader from it over its own handle. Counts
// what it reads, in rows and row groups (not in the reader's pages).
class ParquetPayloadFile {
 public:
  struct Counters {
    uint64_t read_calls = 0, requested_rows = 0, selected_rows = 0, row_groups = 0;
  };

  // Fails under "failed to open {}" or "failed to read parquet metadata
  // from {}".
  static Result<std::unique_ptr<ParquetPayloadFile>> open(const std::string& path);

  ~ParquetPayloadFile();
  ParquetPayloadFile(const ParquetPayloadFile&) = delete;
  ParquetPayloadFile& operator=(const ParquetPayloadFile&) = delete;

  const std::string& path() const;
  // First row of each row group, then the total row count.
  const std::vector<uint64_t>& row_group_offsets() const { return offsets_; }
  uint64_t row_count() const { return offsets_.back(); }

  // Exactly the given rows (ascending, distinct), one output row per
  // requested row in that order, the fields' columns under their aliases.
  // Reads only the row groups holding those rows, and of them only the
  // fields' columns. No fields: a batch without columns, nothing read or
  // counted.
  Result<std::shared_ptr<arrow::RecordBatch>> read_selected(const std::vector<PayloadField>& fields,
                                                            std::span<const uint64_t> rows);

  Counters counters() const;

 private:
  explicit ParquetPayloadFile(std::unique_ptr<ParquetSource> source);

  std::unique_ptr<ParquetSource> source_;
  std::vector<uint64_t> offsets_;
  std::atomic<uint64_t> read_calls_{0};
  std::atomic<uint64_t> requested_rows_{0};
  std::atomic<uint64_t> selected_rows_{0};
  std::atomic<uint64_t> row_groups_{0};
};

}  // namespace tarnwick
