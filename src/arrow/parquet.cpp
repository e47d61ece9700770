/*
 * Whole-file Parquet reads, plus the batch steps that readers share. read_projected_parquet opens
 * the file through ParquetSource and maps payload fields to top-level column indices. It then
 * reads every row group and renames the columns to their aliases. concat_batches, empty_batch and
 * alias_batch are also used by the row-selecting reader.
 */
#include "arrow/parquet.h"

#include <arrow/array/concatenate.h>
#include <parquet/arrow/reader.h>

#include "arrow/parquet_source.h"
#include "common/text.h"

namespace tarnwick {

Result<std::shared_ptr<arrow::Schema>> parquet_schema(const std::string& path) {
  TW_ASSIGN_OR_RETURN(auto source, ParquetSource::open(path));
  return source.schema;
}

Result<std::shared_ptr<arrow::RecordBatch>> read_projected_parquet(const std::string& path,
                                                                   const std::vector<PayloadField>& fields) {
  TW_ASSIGN_OR_RETURN(auto source, ParquetSource::open(path));
  // Nothing is decoded; the batch keeps only the file's row count.
  if (fields.empty()) return empty_batch(source.num_rows);
  TW_ASSIGN_OR_RETURN(auto columns, source.top_level_columns(fields));
  // Groups 0 to n-1 in order, so the merged rows follow file order.
  std::vector<int> groups(source.metadata->num_row_groups());
  for (size_t g = 0; g < groups.size(); ++g) groups[g] = static_cast<int>(g);
  TW_ASSIGN_OR_RETURN(auto merged, source.read_groups(source.file, groups, columns));
  // Node and edge ids are row positions in the file; a reader that came
  // back short or long would shift every row after the gap.
  if (merged->num_rows() != source.num_rows) {
    return fail(cat("read ", merged->num_rows(), " rows from ", path, " but its metadata holds ", source.num_rows));
  }
  return alias_batch(merged, fields);
}

Result<std::shared_ptr<arrow::RecordBatch>> concat_batches(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  if (batches.empty()) return empty_batch(0);
  if (batches.size() == 1) return batches.front();
  auto context = [] { return std::string("failed to concatenate batches"); };
  const auto& schema = batches.front()->schema();
  const int width = schema->num_fields();
  int64_t rows = 0;
  for (const auto& batch : batches) {
    // Only column counts are compared here; columns of differing types fail later in Concatenate.
    if (batch->num_columns() != width) {
      return std::unexpected(
          Error(cat("a batch has ", batch->num_columns(), " columns, the first has ", width)).add_context(context()));
    }
    rows += batch->num_rows();
  }
  arrow::ArrayVector columns;
  columns.reserve(width);
  for (int c = 0; c < width; ++c) {
    arrow::ArrayVector pieces;
    pieces.reserve(batches.size());
    // Column c of each batch in order: for batches of 2 and 3 rows, the joined column holds rows
    // 0-1 of the first, then rows 0-2 of the second.
    for (const auto& batch : batches) pieces.push_back(batch->column(c));
    auto joined = arrow::Concatenate(pieces);
    if (!joined.ok()) return std::unexpected(arrow_status_error(joined.status()).add_context(context()));
    columns.push_back(*std::move(joined));
  }
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

Result<std::shared_ptr<arrow::RecordBatch>> empty_batch(int64_t rows) {
  if (rows < 0) {
    return std::unexpected(Error(cat("negative row count ", rows)).add_context("failed to build empty payload batch"));
  }
  return arrow::RecordBatch::Make(arrow::schema(arrow::FieldVector{}), rows, arrow::ArrayVector{});
}

Result<std::shared_ptr<arrow::RecordBatch>> alias_batch(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                        const std::vector<PayloadField>& fields) {
  if (!batch) return std::unexpected(Error("no batch").add_context("failed to alias parquet batch"));
  arrow::FieldVector renamed;
  renamed.reserve(batch->num_columns());
  for (const auto& field : batch->schema()->fields()) {
    // A column that no field names keeps its own name; if two fields name the same column, the
    // first alias wins.
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const PayloadField& f) { return f.column == field->name(); });
    renamed.push_back(it == fields.end() ? field : field->WithName(it->alias));
  }
  // Only the schema is rebuilt; the column arrays are shared with the input batch.
  return arrow::RecordBatch::Make(arrow::schema(std::move(renamed)), batch->num_rows(), batch->columns());
}

}  // namespace tarnwick
