#pragma once

#include <arrow/api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnwick {

// The data type of the first column named exactly `name`, or
// "Missing the '{}' column".
Result<std::shared_ptr<arrow::DataType>> validate_field_exists(const arrow::RecordBatch& table,
                                                               std::string_view name);

// The first column named exactly `name`, or null.
std::shared_ptr<arrow::Array> find_column(const arrow::RecordBatch& table, std::string_view name);

// The name by which messages show an Arrow data type (Int64, Utf8, LargeBinary, ...).
std::string arrow_type_name(const arrow::DataType& type);

bool is_string_type(const arrow::DataType& type);

// A borrowed, read-only view of a Utf8, LargeUtf8 or Utf8View column.
class StrColumn {
 public:
  enum class Kind { Utf8, LargeUtf8, Utf8View };

  // Fails with "'{}' must be a string column (actual type: {})".
  static Result<StrColumn> make(const std::shared_ptr<arrow::Array>& array, std::string_view name);

  Kind kind() const { return kind_; }
  int64_t length() const { return array_->length(); }
  bool is_null(int64_t i) const { return array_->IsNull(i); }
  int64_t null_count() const { return array_->null_count(); }

  std::string_view value(int64_t i) const {
    switch (kind_) {
      case Kind::Utf8:
        return static_cast<const arrow::StringArray&>(*array_).GetView(i);
      case Kind::LargeUtf8:
        return static_cast<const arrow::LargeStringArray&>(*array_).GetView(i);
      case Kind::Utf8View:
        return static_cast<const arrow::StringViewArray&>(*array_).GetView(i);
    }
    return {};
  }

  // Keeps the column's buffers alive for views handed out by value().
  const std::shared_ptr<arrow::Array>& array() const { return array_; }

 private:
  StrColumn(std::shared_ptr<arrow::Array> array, Kind kind) : array_(std::move(array)), kind_(kind) {}

  std::shared_ptr<arrow::Array> array_;
  Kind kind_;
};

}  // namespace tarnwick
