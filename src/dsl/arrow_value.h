#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"
#include "dsl/expr.h"
#include "dsl/value.h"

namespace tarnwick::dsl {

// A typed handle on one Arrow payload column, resolved once at bind time,
// that reads a row as a Value or compares it with a literal in place.
// Copies share the array's buffers.
class ColumnReader {
 public:
  // The seventeen column types the language reads.
  enum class Type : uint8_t {
    Boolean,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float32,
    Float64,
    Utf8,
    LargeUtf8,
    Utf8View,
    List,
    LargeList,
    Struct,
  };

  // "column {:?} is missing", "unsupported DSL column type for {:?}: {:?}",
  // "column {:?} does not match its Arrow type".
  static Result<ColumnReader> bind(const arrow::RecordBatch& table, std::string_view name);

  Type type() const { return type_; }
  Result<Value> value(int64_t row) const;

  // The buffers, for callers that read fixed-width cells themselves.
  // `values` is already offset for fixed-width types; boolean bits and the
  // validity bitmap (null when the column has no nulls) are read at
  // offset + row. Valid while a reader of the column lives.
  struct Raw {
    Type type;
    const void* values;
    const uint8_t* validity;
    int64_t offset;
  };
  Raw raw() const { return Raw{type_, values_, validity_, offset_}; }

  // cell `op` literal (literal `op` cell when reversed) for the six
  // comparisons, without building the cell's Value. Absent when not
  // applicable (list and struct columns): the caller evaluates generically.
  std::optional<Result<Value>> eval_scalar_literal(int64_t row, ScalarOp op, const Value& literal,
                                                   bool reversed) const;

 private:
  ColumnReader(Type type, std::shared_ptr<arrow::Array> array);

  bool is_null(int64_t row) const;
  bool bit_at(int64_t row) const;
  template <class T>
  T fixed_at(int64_t row) const {
    return static_cast<const T*>(values_)[row];
  }
  // String cells as views into the column's buffers.
  std::string_view string_at(int64_t row) const;
  template <class Offset>
  Result<Value> list_at(int64_t row) const;

  Type type_;
  std::shared_ptr<arrow::Array> array_;
  std::shared_ptr<arrow::Array> child_;  // list values
  const uint8_t* validity_ = nullptr;    // null when the column has no nulls
  int64_t offset_ = 0;                   // array offset, for bit-packed buffers
  // Fixed-width values and string views (already offset), boolean bits
  // (not offset), or the character bytes of Utf8/LargeUtf8.
  const void* values_ = nullptr;
  const void* offsets_ = nullptr;  // Utf8/LargeUtf8/List/LargeList (already offset)
  const std::shared_ptr<arrow::Buffer>* view_buffers_ = nullptr;  // Utf8View out-of-line data
};

Result<Value> array_row_to_value(const arrow::Array& array, int64_t row);
Result<ValueList> array_to_values(const arrow::Array& array);
Result<Value> struct_row_to_value(const arrow::StructArray& array, int64_t row);

// Decodes a list literal carried as an Arrow IPC stream of one column.
Result<Value> ipc_list_literal_to_value(std::span<const uint8_t> bytes);

}  // namespace tarnwick::dsl
