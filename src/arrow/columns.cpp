/*
 * Finds and types columns of an Arrow record batch by name, and wraps string columns for reading.
 * Every lookup matches names exactly and takes the first match, so a batch with duplicate names
 * resolves to its earliest column. find_column reports absence as null, while
 * validate_field_exists returns an error naming the column. arrow_type_name supplies the type
 * names that messages show, including StrColumn::make's refusal of a non-string column.
 */
#include "arrow/columns.h"

#include "common/text.h"

namespace tarnwick {

// Fields and columns are positional, so field index i is also the column index.
std::shared_ptr<arrow::Array> find_column(const arrow::RecordBatch& table, std::string_view name) {
  const auto& fields = table.schema()->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() == name) return table.column(static_cast<int>(i));
  }
  return nullptr;
}

Result<std::shared_ptr<arrow::DataType>> validate_field_exists(const arrow::RecordBatch& table,
                                                               std::string_view name) {
  for (const auto& field : table.schema()->fields()) {
    if (field->name() == name) return field->type();
  }
  return fail(cat("Missing the '", name, "' column"));
}

// These are the same three layouts StrColumn::make accepts; binary columns are not strings here.
bool is_string_type(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
      return true;
    default:
      return false;
  }
}

std::string arrow_type_name(const arrow::DataType& type) {
  using arrow::Type;
  switch (type.id()) {
    case Type::NA: return "Null";
    case Type::BOOL: return "Boolean";
    case Type::INT8: return "Int8";
    case Type::INT16: return "Int16";
    case Type::INT32: return "Int32";
    case Type::INT64: return "Int64";
    case Type::UINT8: return "UInt8";
    case Type::UINT16: return "UInt16";
    case Type::UINT32: return "UInt32";
    case Type::UINT64: return "UInt64";
    case Type::HALF_FLOAT: return "Float16";
    case Type::FLOAT: return "Float32";
    case Type::DOUBLE: return "Float64";
    case Type::STRING: return "Utf8";
    case Type::LARGE_STRING: return "LargeUtf8";
    case Type::STRING_VIEW: return "Utf8View";
    case Type::BINARY: return "Binary";
    case Type::LARGE_BINARY: return "LargeBinary";
    case Type::BINARY_VIEW: return "BinaryView";
    case Type::DATE32: return "Date32";
    case Type::DATE64: return "Date64";
    default:
      // Parameterised types: Arrow's own rendering carries the parameters.
      return type.ToString();
  }
}

// The kind is fixed once from the type id so value() can cast without checking again; a Binary
// column named x fails with "'x' must be a string column (actual type: Binary)".
Result<StrColumn> StrColumn::make(const std::shared_ptr<arrow::Array>& array, std::string_view name) {
  switch (array->type_id()) {
    case arrow::Type::STRING: return StrColumn(array, Kind::Utf8);
    case arrow::Type::LARGE_STRING: return StrColumn(array, Kind::LargeUtf8);
    case arrow::Type::STRING_VIEW: return StrColumn(array, Kind::Utf8View);
    default:
      return fail(cat("'", name, "' must be a string column (actual type: ",
                      arrow_type_name(*array->type()), ")"));
  }
}

}  // namespace tarnwick
