#include "arrow/parquet_file.h"

#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>

#include "arrow/parquet_source.h"
#include "common/text.h"

namespace tarnwick {

ParquetPayloadFile::ParquetPayloadFile(std::unique_ptr<ParquetSource> source) : source_(std::move(source)) {
  const auto rows = source_->row_group_rows();
  offsets_.reserve(rows.size() + 1);
  offsets_.push_back(0);
  // ParquetSource::open checked that these add up without overflow.
  for (int64_t n : rows) offsets_.push_back(offsets_.back() + static_cast<uint64_t>(n));
}

ParquetPayloadFile::~ParquetPayloadFile() = default;

Result<std::unique_ptr<ParquetPayloadFile>> ParquetPayloadFile::open(const std::string& path) {
  TW_ASSIGN_OR_RETURN(auto source, ParquetSource::open(path));
  return std::unique_ptr<ParquetPayloadFile>(
      new ParquetPayloadFile(std::make_unique<ParquetSource>(std::move(source))));
}

const std::string& ParquetPayloadFile::path() const { return source_->path; }

ParquetPayloadFile::Counters ParquetPayloadFile::counters() const {
  return Counters{read_calls_.load(std::memory_order_relaxed), requested_rows_.load(std::memory_order_relaxed),
                  selected_rows_.load(std::memory_order_relaxed), row_groups_.load(std::memory_order_relaxed)};
}

namespace {

// A selected row group and where its rows start once the selected groups
// are read one after another.
struct SelectedGroup {
  int index;
  uint64_t base;
};

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> ParquetPayloadFile::read_selected(
    const std::vector<PayloadField>& fields, std::span<const uint64_t> rows) {
  const std::string& where = source_->path;
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i] <= rows[i - 1]) {
      return fail(cat("rows to read from ", where, " must be ascending and distinct, got ", rows[i - 1], " before ",
                      rows[i]));
    }
  }
  if (!rows.empty() && rows.back() >= row_count()) {
    return fail(cat("row ", rows.back(), " is out of range for ", where));
  }

  // Each row's group is the last one starting at or before it; rows are
  // ascending, so one forward walk over the offsets finds them all.
  std::vector<SelectedGroup> groups;
  std::vector<uint64_t> positions;
  positions.reserve(rows.size());
  uint64_t total = 0;
  size_t g = 0;
  for (uint64_t row : rows) {
    while (offsets_[g + 1] <= row) ++g;
    if (groups.empty() || groups.back().index != static_cast<int>(g)) {
      groups.push_back({static_cast<int>(g), total});
      total += offsets_[g + 1] - offsets_[g];
    }
    positions.push_back(groups.back().base + row - offsets_[g]);
  }

  if (fields.empty()) return empty_batch(static_cast<int64_t>(rows.size()));

  read_calls_.fetch_add(1, std::memory_order_relaxed);
  requested_rows_.fetch_add(rows.size(), std::memory_order_relaxed);
  selected_rows_.fetch_add(total, std::memory_order_relaxed);
  row_groups_.fetch_add(groups.size(), std::memory_order_relaxed);

  TW_ASSIGN_OR_RETURN(auto handle, source_->clone_handle());
  TW_ASSIGN_OR_RETURN(auto columns, source_->top_level_columns(fields));
  if (rows.empty()) {
    // No rows, but the fields' columns, as an empty file gives.
    arrow::FieldVector projected;
    for (int c : columns) projected.push_back(source_->schema->field(c));
    TW_ASSIGN_OR_RETURN(auto empty, empty_batch_of(arrow::schema(std::move(projected))));
    return alias_batch(empty, fields);
  }
  if (positions.back() >= total) return fail(cat("row ", rows.back(), " is out of range for ", where));

  std::vector<int> group_indices;
  group_indices.reserve(groups.size());
  for (const auto& group : groups) group_indices.push_back(group.index);
  TW_ASSIGN_OR_RETURN(auto read, source_->read_groups(std::move(handle), group_indices, columns));
  // Positions index the selected groups' rows; a reader that returned a
  // different number would make them point at the wrong rows.
  if (read->num_rows() < 0 || static_cast<uint64_t>(read->num_rows()) != total) {
    return fail(cat("selected ", total, " rows from ", where, " but parquet reader returned ", read->num_rows()));
  }

  // The reader has no row selection: keep runs of consecutive positions.
  std::shared_ptr<arrow::RecordBatch> taken;
  if (positions.size() == total) {
    taken = read;  // every row of the selected groups was asked for
  } else {
    std::vector<std::shared_ptr<arrow::RecordBatch>> runs;
    size_t i = 0;
    while (i < positions.size()) {
      size_t j = i + 1;
      while (j < positions.size() && positions[j] == positions[j - 1] + 1) ++j;
      runs.push_back(read->Slice(static_cast<int64_t>(positions[i]), static_cast<int64_t>(j - i)));
      i = j;
    }
    TW_ASSIGN_OR_RETURN(taken, concat_batches(runs));
  }
  return alias_batch(taken, fields);
}

}  // namespace tarnwick
