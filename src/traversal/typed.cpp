/*
 * Reads payload columns from Arrow record batches for typed kernels: looking a column up by alias,
 * reading integer cells as u64, projecting a payload table to a kernel's declared columns, hashing
 * cache keys and counting cache borrows. project_batch looks its columns up through
 * ArrowRow::column, so a missing column fails with the same error as in decoding.
 */
#include "traversal/typed.h"

#include <functional>

#include "arrow/columns.h"
#include "common/text.h"

namespace tarnwick {

Result<std::shared_ptr<arrow::Array>> ArrowRow::column(std::string_view name) const {
  // GetColumnByName gives null when no field has that name, and that null becomes the error below.
  auto array = batch.GetColumnByName(std::string(name));
  if (!array) {
    return std::unexpected(Error(cat("no field named ", debug_quote(name), " in the payload schema"))
                               .add_context("missing payload column " + debug_quote(name)));
  }
  return array;
}

namespace {

template <class ArrayT>
Result<std::optional<uint64_t>> read_signed(const arrow::Array& array, int64_t row, const char* what) {
  const auto* typed = dynamic_cast<const ArrayT*>(&array);
  if (!typed) return fail(std::string(what) + " column downcast failed");
  const int64_t v = typed->Value(row);
  // A negative cell is refused rather than wrapped: Int8 -3 fails instead of reading as 2^64 - 3.
  if (v < 0) return fail(cat("cannot read negative value ", v, " as u64"));
  return static_cast<uint64_t>(v);
}

template <class ArrayT>
Result<std::optional<uint64_t>> read_unsigned(const arrow::Array& array, int64_t row, const char* what) {
  const auto* typed = dynamic_cast<const ArrayT*>(&array);
  if (!typed) return fail(std::string(what) + " column downcast failed");
  return static_cast<uint64_t>(typed->Value(row));
}

}  // namespace

Result<std::optional<uint64_t>> read_u64(const arrow::Array& array, int64_t row, std::string_view name) {
  // Nulls are checked before the type, so a null cell of a string column reads as absent, not as
  // an error.
  if (array.IsNull(row)) return std::optional<uint64_t>();
  switch (array.type_id()) {
    case arrow::Type::INT8: return read_signed<arrow::Int8Array>(array, row, "Int8");
    case arrow::Type::INT16: return read_signed<arrow::Int16Array>(array, row, "Int16");
    case arrow::Type::INT32: return read_signed<arrow::Int32Array>(array, row, "Int32");
    case arrow::Type::INT64: return read_signed<arrow::Int64Array>(array, row, "Int64");
    case arrow::Type::UINT8: return read_unsigned<arrow::UInt8Array>(array, row, "UInt8");
    case arrow::Type::UINT16: return read_unsigned<arrow::UInt16Array>(array, row, "UInt16");
    case arrow::Type::UINT32: return read_unsigned<arrow::UInt32Array>(array, row, "UInt32");
    case arrow::Type::UINT64: return read_unsigned<arrow::UInt64Array>(array, row, "UInt64");
    default:
      return fail(cat(debug_quote(name), " must be an integer column, got ", arrow_type_name(*array.type())));
  }
}

Result<std::shared_ptr<arrow::RecordBatch>> project_batch(const std::shared_ptr<arrow::RecordBatch>& table,
                                                          const std::vector<PayloadField>& fields) {
  // With no fields the row count still matters, because decode_rows then makes one value per row.
  if (fields.empty()) return empty_batch(table->num_rows());
  arrow::FieldVector schema_fields;
  arrow::ArrayVector columns;
  for (const PayloadField& field : fields) {
    // The row index of this ArrowRow is unused; it serves only the lookup and its error message.
    TW_ASSIGN_OR_RETURN(auto array, (ArrowRow{*table, 0}.column(field.column)));
    const auto source = table->schema()->GetFieldByName(field.column);
    // The alias renames the column, while type and nullability come from the source field.
    schema_fields.push_back(arrow::field(field.alias, source->type(), source->nullable()));
    columns.push_back(std::move(array));
  }
  auto schema = arrow::schema(std::move(schema_fields));
  auto made = arrow::RecordBatch::Make(schema, table->num_rows(), std::move(columns));
  if (auto status = made->Validate(); !status.ok()) {
    return std::unexpected(Error(status.ToString()).add_context("failed to project payload batch"));
  }
  return made;
}

size_t TypedCacheKeyHash::operator()(const TypedCacheKey& key) const {
  size_t h = std::hash<std::type_index>()(key.node_type) * 31 + std::hash<std::type_index>()(key.edge_type);
  // Each list ends by mixing in its length, so the same fields split differently between the node
  // and edge lists feed different sequences into the hash.
  auto mix = [&](const std::vector<PayloadField>& fields) {
    for (const auto& f : fields) {
      h = h * 1000003 ^ std::hash<std::string>()(f.column);
      h = h * 1000003 ^ std::hash<std::string>()(f.alias);
    }
    h = h * 1000003 ^ fields.size();
  };
  mix(key.node_fields);
  mix(key.edge_fields);
  return h;
}

TypedPayloadCache::Borrow::Borrow(const TypedPayloadCache& cache, bool exclusive)
    : cache_(cache), exclusive_(exclusive) {
  // A shared borrow needs no exclusive one (borrows_ not -1), and an exclusive borrow needs none
  // at all: with borrows_ at 2, a shared borrow makes 3 and an exclusive one fails.
  if (exclusive ? cache.borrows_ != 0 : cache.borrows_ < 0) invariant_failed("typed payload cache already borrowed");
  cache.borrows_ = exclusive ? -1 : cache.borrows_ + 1;
}

TypedPayloadCache::Borrow::~Borrow() { cache_.borrows_ = exclusive_ ? 0 : cache_.borrows_ - 1; }

}  // namespace tarnwick
