/*
 * Opens Parquet files and reads row groups into Arrow batches, turning both error statuses and
 * exceptions from the Parquet library into error values. ParquetSource::open parses the footer
 * once and checks that the row-group counts add up to the footer's total. It keeps the open file,
 * the metadata and the Arrow schema. A later read uses that file or a descriptor duplicated by
 * clone_handle, and builds a fresh reader over the cached metadata. read_groups maps top-level
 * columns to leaf columns, reads the chosen groups batch by batch, validates each batch and
 * concatenates them.
 */
#include "arrow/parquet_source.h"

#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "common/text.h"

namespace tarnwick {

namespace {

// The Parquet library reports corrupt input both as statuses and by
// throwing; both end up as error values here.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  // The callable's return type must be constructible from fail(...), as the Status and Result
  // lambdas here are.
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown exception from the parquet reader");
  }
}

}  // namespace

Error arrow_status_error(const arrow::Status& status) { return Error(status.ToString()); }

Result<ParquetSource> ParquetSource::open(const std::string& path) {
  ParquetSource source;
  source.path = path;
  // A missing or unreadable path fails here, before any parsing, under "failed to open {path}".
  auto file = arrow::io::ReadableFile::Open(path);
  if (!file.ok()) return std::unexpected(arrow_status_error(file.status()).add_context(cat("failed to open ", path)));
  source.file = *std::move(file);

  auto read = guarded([&]() -> Status {
    // Corrupt footers may throw here; guarded turns that into an error carrying the metadata
    // context.
    source.metadata = parquet::ReadMetaData(source.file);
    if (!source.metadata) return fail("the reader returned no metadata");
    std::shared_ptr<arrow::Schema> schema;
    // Derived with default reader properties, the same ones reader() uses, so the top-level
    // indices found in this schema match the reader's manifest.
    auto status = parquet::arrow::FromParquetSchema(source.metadata->schema(), parquet::ArrowReaderProperties(),
                                                    source.metadata->key_value_metadata(), &schema);
    if (!status.ok()) return std::unexpected(arrow_status_error(status));
    source.schema = std::move(schema);
    // Rows are addressed by position, so the row groups must account for
    // exactly the rows the footer announces.
    int64_t total = 0;
    for (int g = 0; g < source.metadata->num_row_groups(); ++g) {
      const int64_t rows = source.metadata->RowGroup(g)->num_rows();
      // The sum is tested before adding: with total at INT64_MAX - 5, a group of 10 rows is
      // refused instead of overflowing. Negative counts from a corrupt footer are refused as well.
      if (rows < 0 || rows > INT64_MAX - total) return fail(cat("row group ", g, " has an invalid row count ", rows));
      total += rows;
    }
    // Groups of 100 and 50 rows under a footer announcing 200 fail here, since row positions would
    // otherwise point past the data.
    if (total != source.metadata->num_rows()) {
      return fail(cat("row groups hold ", total, " rows but the footer announces ", source.metadata->num_rows()));
    }
    source.num_rows = total;
    return ok();
  });
  if (!read) {
    return std::unexpected(std::move(read).error().add_context(cat("failed to read parquet metadata from ", path)));
  }
  return source;
}

Result<std::shared_ptr<arrow::io::ReadableFile>> ParquetSource::clone_handle() const {
  auto context = [&] { return cat("failed to clone file handle for ", path); };
  // The duplicate is a separate descriptor, so closing the clone's handle leaves source.file open.
  const int fd = ::dup(file->file_descriptor());
  if (fd < 0) return std::unexpected(Error(std::strerror(errno)).add_context(context()));
  // The new handle owns the descriptor and closes it, also when opening it
  // fails (closing it here as well could close someone else's file).
  auto cloned = arrow::io::ReadableFile::Open(fd);
  if (!cloned.ok()) return std::unexpected(arrow_status_error(cloned.status()).add_context(context()));
  return *std::move(cloned);
}

Result<std::unique_ptr<parquet::arrow::FileReader>> ParquetSource::reader(
    std::shared_ptr<arrow::io::ReadableFile> handle) const {
  auto built = guarded([&]() -> Result<std::unique_ptr<parquet::arrow::FileReader>> {
    // Passing the cached metadata spares each new reader from parsing the footer again.
    auto contents = parquet::ParquetFileReader::Open(std::move(handle), parquet::default_reader_properties(), metadata);
    auto made = parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(contents),
                                                 parquet::ArrowReaderProperties());
    if (!made.ok()) return std::unexpected(arrow_status_error(made.status()));
    return *std::move(made);
  });
  if (!built) {
    return std::unexpected(std::move(built).error().add_context(cat("failed to build parquet reader for ", path)));
  }
  return built;
}

// Keeps the order of the fields; a column named by two fields yields its index twice, and
// leaf_columns later reads it once. An unknown name fails with both the detail and the "missing
// parquet column" context.
Result<std::vector<int>> ParquetSource::top_level_columns(const std::vector<PayloadField>& fields) const {
  std::vector<int> out;
  out.reserve(fields.size());
  for (const auto& field : fields) {
    // The first field of that name, as columns are found elsewhere.
    int index = -1;
    for (int i = 0; i < schema->num_fields(); ++i) {
      if (schema->field(i)->name() == field.column) {
        index = i;
        break;
      }
    }
    if (index < 0) {
      return std::unexpected(Error(cat("no field named ", debug_quote(field.column), " in the file's schema"))
                                 .add_context(cat("missing parquet column ", debug_quote(field.column))));
    }
    out.push_back(index);
  }
  return out;
}

std::vector<int64_t> ParquetSource::row_group_rows() const {
  // The counts are returned as stored; open already refused negative counts and overflowing sums.
  std::vector<int64_t> rows(metadata->num_row_groups());
  for (int g = 0; g < metadata->num_row_groups(); ++g) rows[g] = metadata->RowGroup(g)->num_rows();
  return rows;
}

namespace {

// Depth-first, so a nested column contributes its leaves in schema order; only leaves carry a
// physical column index.
void collect_leaves(const parquet::arrow::SchemaField& field, std::vector<int>& out) {
  if (field.is_leaf()) out.push_back(field.column_index);
  for (const auto& child : field.children) collect_leaves(child, out);
}

}  // namespace

// Turns top-level field indices into the physical leaf indices that GetRecordBatchReader takes:
// top level {1}, where field 1 is a struct whose two leaves are physical columns 1 and 2, gives
// {1, 2}.
Result<std::vector<int>> leaf_columns(const parquet::arrow::FileReader& reader, const std::vector<int>& top_level) {
  const auto& fields = reader.manifest().schema_fields;
  std::vector<int> leaves;
  std::vector<bool> taken(fields.size(), false);
  for (int index : top_level) {
    if (index < 0 || static_cast<size_t>(index) >= fields.size()) {
      return fail(cat("top-level column ", index, " is out of range"));
    }
    // A column named twice is read once.
    if (taken[index]) continue;
    taken[index] = true;
    const size_t before = leaves.size();
    collect_leaves(fields[index], leaves);
    // A field without leaves has nothing to read, so it is refused rather than yielding an empty
    // column.
    if (leaves.size() == before) return fail(cat("column ", debug_quote(fields[index].field->name()), " has no data"));
  }
  return leaves;
}

namespace {

// Every batch of the reader, in order, each checked in full. The reader
// may throw on corrupt data; that becomes an error as well.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_batches(arrow::RecordBatchReader& reader) {
  return guarded([&]() -> Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> {
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    while (true) {
      std::shared_ptr<arrow::RecordBatch> batch;
      auto status = reader.ReadNext(&batch);
      if (!status.ok()) return std::unexpected(arrow_status_error(status));
      // A null batch after an ok status marks the end of the stream.
      if (!batch) break;
      // The reader checks the file's structure but not every value it
      // decodes (strings are not checked for UTF-8, for one); what it gives
      // us has to be sound Arrow data before anything reads it.
      status = batch->ValidateFull();
      if (!status.ok()) return std::unexpected(arrow_status_error(status));
      batches.push_back(std::move(batch));
    }
    return batches;
  });
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> ParquetSource::read_groups(std::shared_ptr<arrow::io::ReadableFile> handle,
                                                                       const std::vector<int>& groups,
                                                                       const std::vector<int>& top_level) const {
  TW_ASSIGN_OR_RETURN(auto file_reader, reader(std::move(handle)));
  auto build_context = [&] { return cat("failed to build parquet reader for ", path); };
  auto batch_reader = guarded([&]() -> Result<std::unique_ptr<arrow::RecordBatchReader>> {
    TW_ASSIGN_OR_RETURN(auto leaves, leaf_columns(*file_reader, top_level));
    // Reads only the listed row groups and only the listed leaf columns.
    auto made = file_reader->GetRecordBatchReader(groups, leaves);
    if (!made.ok()) return std::unexpected(arrow_status_error(made.status()));
    return *std::move(made);
  });
  if (!batch_reader) return std::unexpected(std::move(batch_reader).error().add_context(build_context()));
  auto batches = read_batches(**batch_reader);
  if (!batches) {
    return std::unexpected(std::move(batches).error().add_context(cat("failed to read parquet data from ", path)));
  }
  // Groups without rows yield no batch; the result still has its columns.
  if (batches->empty()) return empty_batch_of((*batch_reader)->schema());
  return concat_batches(*batches);
}

Result<std::shared_ptr<arrow::RecordBatch>> empty_batch_of(const std::shared_ptr<arrow::Schema>& schema) {
  arrow::ArrayVector columns;
  columns.reserve(schema->num_fields());
  for (const auto& field : schema->fields()) {
    // An empty array of each field's type keeps the schema's types, so the batch can later be
    // aliased or concatenated like a read one.
    auto array = arrow::MakeEmptyArray(field->type());
    if (!array.ok()) {
      return std::unexpected(arrow_status_error(array.status()).add_context("failed to build empty payload batch"));
    }
    columns.push_back(*std::move(array));
  }
  return arrow::RecordBatch::Make(schema, 0, std::move(columns));
}

}  // namespace tarnwick
