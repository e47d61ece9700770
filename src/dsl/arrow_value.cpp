/*
 * Turns Arrow arrays into DSL Values and compares table cells against literals. ColumnReader::bind
 * looks up a named column in a record batch, maps its Arrow type id to a reader type and checks
 * the array's class. The constructor then keeps raw pointers to the validity bitmap, values,
 * offsets, view buffers or child array, so that per-row reads skip Arrow's accessors. value()
 * builds a Value for one row, while eval_scalar_literal compares a scalar cell with a literal in
 * place and leaves other cases to the caller by returning nullopt. array_row_to_value and
 * struct_row_to_value convert any supported array recursively, and ipc_list_literal_to_value
 * decodes a literal list from Arrow IPC stream bytes, validating and bounding it before
 * conversion.
 */
#include "dsl/arrow_value.h"

#include <cstdint>

#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/util/binary_view_util.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <type_traits>

#include "arrow/columns.h"
#include "common/text.h"

namespace tarnwick::dsl {

namespace {

using Type = ColumnReader::Type;

// Any Arrow type id not listed here has no reader type: bind refuses such a column, and
// array_row_to_value fails on it unless it is the Null type.
std::optional<Type> reader_type(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::BOOL: return Type::Boolean;
    case arrow::Type::INT8: return Type::Int8;
    case arrow::Type::INT16: return Type::Int16;
    case arrow::Type::INT32: return Type::Int32;
    case arrow::Type::INT64: return Type::Int64;
    case arrow::Type::UINT8: return Type::UInt8;
    case arrow::Type::UINT16: return Type::UInt16;
    case arrow::Type::UINT32: return Type::UInt32;
    case arrow::Type::UINT64: return Type::UInt64;
    case arrow::Type::FLOAT: return Type::Float32;
    case arrow::Type::DOUBLE: return Type::Float64;
    case arrow::Type::STRING: return Type::Utf8;
    case arrow::Type::LARGE_STRING: return Type::LargeUtf8;
    case arrow::Type::STRING_VIEW: return Type::Utf8View;
    case arrow::Type::LIST: return Type::List;
    case arrow::Type::LARGE_LIST: return Type::LargeList;
    case arrow::Type::STRUCT: return Type::Struct;
    default: return std::nullopt;
  }
}

// The array class each reader type reads through; the raw pointers taken
// at bind time are only meaningful for arrays of that class.
bool has_class(Type type, const arrow::Array& array) {
  const arrow::Array* a = &array;
  // dynamic_cast checks the object's real class, which the type id alone does not prove.
  switch (type) {
    case Type::Boolean: return dynamic_cast<const arrow::BooleanArray*>(a) != nullptr;
    case Type::Int8: return dynamic_cast<const arrow::Int8Array*>(a) != nullptr;
    case Type::Int16: return dynamic_cast<const arrow::Int16Array*>(a) != nullptr;
    case Type::Int32: return dynamic_cast<const arrow::Int32Array*>(a) != nullptr;
    case Type::Int64: return dynamic_cast<const arrow::Int64Array*>(a) != nullptr;
    case Type::UInt8: return dynamic_cast<const arrow::UInt8Array*>(a) != nullptr;
    case Type::UInt16: return dynamic_cast<const arrow::UInt16Array*>(a) != nullptr;
    case Type::UInt32: return dynamic_cast<const arrow::UInt32Array*>(a) != nullptr;
    case Type::UInt64: return dynamic_cast<const arrow::UInt64Array*>(a) != nullptr;
    case Type::Float32: return dynamic_cast<const arrow::FloatArray*>(a) != nullptr;
    case Type::Float64: return dynamic_cast<const arrow::DoubleArray*>(a) != nullptr;
    case Type::Utf8: return dynamic_cast<const arrow::StringArray*>(a) != nullptr;
    case Type::LargeUtf8: return dynamic_cast<const arrow::LargeStringArray*>(a) != nullptr;
    case Type::Utf8View: return dynamic_cast<const arrow::StringViewArray*>(a) != nullptr;
    case Type::List: return dynamic_cast<const arrow::ListArray*>(a) != nullptr;
    case Type::LargeList: return dynamic_cast<const arrow::LargeListArray*>(a) != nullptr;
    case Type::Struct: return dynamic_cast<const arrow::StructArray*>(a) != nullptr;
  }
  // Reached only for a value outside the Type enumeration.
  return false;
}

// Relies on Lt, LtEq, Gt and GtEq lying contiguously in ScalarOp, with Eq and NotEq outside that
// range.
bool is_ordering(ScalarOp op) { return op >= ScalarOp::Lt && op <= ScalarOp::GtEq; }

// A comparison of two values that cannot be ordered: never equal.
Result<Value> mismatch(ScalarOp op) {
  if (op == ScalarOp::Eq) return Value::boolean(false);
  if (op == ScalarOp::NotEq) return Value::boolean(true);
  // An ordering operator has no answer for unorderable values, so it is an error rather than
  // false.
  return fail("cannot compare values");
}

// `c` is cell against literal; reversed, the literal is the left operand.
Value by_ordering(ScalarOp op, std::strong_ordering c, bool reversed) {
  // Flipping the ordering swaps the operands: a cell of 3 against a literal of 5 gives less, and
  // reversed (5 against 3) gives greater, so Lt yields false.
  if (reversed) c = 0 <=> c;
  switch (op) {
    case ScalarOp::Eq: return Value::boolean(c == 0);
    case ScalarOp::NotEq: return Value::boolean(c != 0);
    case ScalarOp::Lt: return Value::boolean(c < 0);
    case ScalarOp::LtEq: return Value::boolean(c <= 0);
    case ScalarOp::Gt: return Value::boolean(c > 0);
    // GtEq is the only operator left, since callers pass only comparison operators.
    default: return Value::boolean(c >= 0);
  }
}

// Each operator is one comparison, so the answer comes from a flag rather
// than a branch on the (unpredictable) data.
template <class T>
Result<Value> compare_same(ScalarOp op, T cell, T literal, bool reversed) {
  // The operands are swapped rather than the result negated, so each operator remains a single
  // comparison of a against b.
  const T a = reversed ? literal : cell;
  const T b = reversed ? cell : literal;
  switch (op) {
    case ScalarOp::Eq: return Value::boolean(a == b);
    case ScalarOp::NotEq: return Value::boolean(a != b);
    case ScalarOp::Lt: return Value::boolean(a < b);
    case ScalarOp::LtEq: return Value::boolean(a <= b);
    case ScalarOp::Gt: return Value::boolean(a > b);
    default: return Value::boolean(a >= b);
  }
}

Result<Value> compare_numbers(ScalarOp op, double cell, double literal, bool reversed) {
  // With NaN on either side, Eq gives false and NotEq true, while an ordering operator fails
  // through mismatch.
  if (std::isnan(cell) || std::isnan(literal)) [[unlikely]] {
    return mismatch(op);  // NaN equals and orders nothing
  }
  const double a = reversed ? literal : cell;
  const double b = reversed ? cell : literal;
  switch (op) {
    case ScalarOp::Eq: return Value::boolean(a == b);
    case ScalarOp::NotEq: return Value::boolean(a != b);
    case ScalarOp::Lt: return Value::boolean(a < b);
    case ScalarOp::LtEq: return Value::boolean(a <= b);
    case ScalarOp::Gt: return Value::boolean(a > b);
    default: return Value::boolean(a >= b);
  }
}

Result<Value> compare_strings(ScalarOp op, std::string_view cell, std::string_view literal, bool reversed) {
  // For example, "app" orders before "apple", and "B" before "a".
  return by_ordering(op, cell <=> literal, reversed);  // byte-wise, a proper prefix first
}

// Stops at the first element that fails to convert and returns its error. The reservation is
// clamped to zero when end is before begin.
Result<ValueList> range_to_values(const arrow::Array& array, int64_t begin, int64_t end) {
  ValueList items;
  items.reserve(static_cast<size_t>(std::max<int64_t>(end - begin, 0)));
  for (int64_t i = begin; i < end; ++i) {
    TW_ASSIGN_OR_RETURN(auto item, array_row_to_value(array, i));
    items.push_back(std::move(item));
  }
  return items;
}

Result<Value> range_to_value_list(const arrow::Array& array, int64_t begin, int64_t end) {
  TW_ASSIGN_OR_RETURN(auto items, range_to_values(array, begin, end));
  return Value::list(std::move(items));
}

template <class ListClass>
Result<Value> list_row_to_value(const arrow::Array& array, int64_t row) {
  const auto& list = static_cast<const ListClass&>(array);
  // Arrow's value_offset already includes the list array's own slice offset, so the range indexes
  // the child values directly.
  return range_to_value_list(*list.values(), list.value_offset(row), list.value_offset(row + 1));
}

template <class ArrayClass>
const ArrayClass& as(const arrow::Array& array) {
  return static_cast<const ArrayClass&>(array);
}

// The status text becomes the message and `context` its only context, so to_string gives "context:
// status".
Error arrow_error(const arrow::Status& status, std::string context) {
  return Error(status.ToString()).add_context(std::move(context));
}

}  // namespace

ColumnReader::ColumnReader(Type type, std::shared_ptr<arrow::Array> array)
    : type_(type), array_(std::move(array)) {
  // The array may be a slice. Its offset is kept for the bit-packed buffers (validity and boolean
  // values), whose pointers are not shifted.
  const arrow::ArrayData& data = *array_->data();
  offset_ = data.offset;
  // Left null when there are no nulls, so is_null costs one pointer test and never reads a bitmap
  // that may be absent.
  if (array_->null_count() > 0) validity_ = array_->null_bitmap_data();
  switch (type_) {
    case Type::Boolean:
      // Boolean values are bit-packed, so the pointer is taken unshifted (absolute offset 0), and
      // bit_at adds offset_ itself.
      values_ = data.GetValues<uint8_t>(1, 0);
      break;
    // GetValues with the default offset returns a pointer already advanced by the slice offset, so
    // a row index reads its own element.
    case Type::Int8: values_ = data.GetValues<int8_t>(1); break;
    case Type::Int16: values_ = data.GetValues<int16_t>(1); break;
    case Type::Int32: values_ = data.GetValues<int32_t>(1); break;
    case Type::Int64: values_ = data.GetValues<int64_t>(1); break;
    case Type::UInt8: values_ = data.GetValues<uint8_t>(1); break;
    case Type::UInt16: values_ = data.GetValues<uint16_t>(1); break;
    case Type::UInt32: values_ = data.GetValues<uint32_t>(1); break;
    case Type::UInt64: values_ = data.GetValues<uint64_t>(1); break;
    case Type::Float32: values_ = data.GetValues<float>(1); break;
    case Type::Float64: values_ = data.GetValues<double>(1); break;
    case Type::Utf8:
      // The offsets are shifted by the slice offset, while the character data is not: the offsets
      // point into the whole data buffer.
      offsets_ = data.GetValues<int32_t>(1);
      values_ = data.GetValues<uint8_t>(2, 0);
      break;
    case Type::LargeUtf8:
      offsets_ = data.GetValues<int64_t>(1);
      values_ = data.GetValues<uint8_t>(2, 0);
      break;
    case Type::Utf8View:
      values_ = data.GetValues<arrow::BinaryViewType::c_type>(1);
      // This points into the array's buffer list at the first variadic data buffer, which each
      // view addresses by buffer index. It stays valid while array_ is held.
      view_buffers_ = data.buffers.data() + 2;
      break;
    case Type::List:
      offsets_ = data.GetValues<int32_t>(1);
      // The child is the whole values array, and the shifted offsets index into it directly.
      child_ = as<arrow::ListArray>(*array_).values();
      break;
    case Type::LargeList:
      offsets_ = data.GetValues<int64_t>(1);
      child_ = as<arrow::LargeListArray>(*array_).values();
      break;
    case Type::Struct:
      // A struct keeps no raw pointers: its rows go through StructArray in struct_row_to_value.
      break;
  }
}

Result<ColumnReader> ColumnReader::bind(const arrow::RecordBatch& table, std::string_view name) {
  auto array = find_column(table, name);
  // Three failures are possible, in order: the column is absent, its type is unsupported, or its
  // class does not match its type id.
  if (!array) return fail(cat("column ", debug_quote(name), " is missing"));
  auto type = reader_type(array->type_id());
  if (!type) {
    return fail(cat("unsupported DSL column type for ", debug_quote(name), ": ", arrow_type_name(*array->type())));
  }
  if (!has_class(*type, *array)) return fail(cat("column ", debug_quote(name), " does not match its Arrow type"));
  return ColumnReader(*type, std::move(array));
}

bool ColumnReader::is_null(int64_t row) const {
  // A clear validity bit means null. The bitmap is unshifted, so the slice offset is added to the
  // row.
  return validity_ != nullptr && !arrow::bit_util::GetBit(validity_, offset_ + row);
}

bool ColumnReader::bit_at(int64_t row) const {
  // Bit `offset_ + row` of the unshifted values bitmap.
  return arrow::bit_util::GetBit(static_cast<const uint8_t*>(values_), offset_ + row);
}

std::string_view ColumnReader::string_at(int64_t row) const {
  const auto* bytes = static_cast<const char*>(values_);
  switch (type_) {
    case Type::Utf8: {
      const auto* off = static_cast<const int32_t*>(offsets_);
      // The length is the difference of consecutive offsets. For example, offsets 4 and 9 give
      // five bytes starting at byte 4.
      return {bytes + off[row], static_cast<size_t>(off[row + 1] - off[row])};
    }
    case Type::LargeUtf8: {
      const auto* off = static_cast<const int64_t*>(offsets_);
      return {bytes + off[row], static_cast<size_t>(off[row + 1] - off[row])};
    }
    default:
      // This branch is reached for Utf8View; string_at is only called for the three string types.
      return arrow::util::FromBinaryView(static_cast<const arrow::BinaryViewType::c_type*>(values_)[row],
                                         view_buffers_);
  }
}

template <class Offset>
Result<Value> ColumnReader::list_at(int64_t row) const {
  const auto* off = static_cast<const Offset*>(offsets_);
  // Like string_at, this reads the shifted offsets: the row's elements are child rows off[row] up
  // to off[row + 1].
  return range_to_value_list(*child_, off[row], off[row + 1]);
}

Result<Value> ColumnReader::value(int64_t row) const {
  // Nulls are tested first, since the value slot of a null cell holds no meaningful data.
  if (is_null(row)) return Value();
  switch (type_) {
    case Type::Boolean: return Value::boolean(bit_at(row));
    // Signed integers widen to i64, unsigned ones to u64, and both float widths to f64.
    case Type::Int8: return Value::i64(fixed_at<int8_t>(row));
    case Type::Int16: return Value::i64(fixed_at<int16_t>(row));
    case Type::Int32: return Value::i64(fixed_at<int32_t>(row));
    case Type::Int64: return Value::i64(fixed_at<int64_t>(row));
    case Type::UInt8: return Value::u64(fixed_at<uint8_t>(row));
    case Type::UInt16: return Value::u64(fixed_at<uint16_t>(row));
    case Type::UInt32: return Value::u64(fixed_at<uint32_t>(row));
    case Type::UInt64: return Value::u64(fixed_at<uint64_t>(row));
    case Type::Float32: return Value::f64(fixed_at<float>(row));
    case Type::Float64: return Value::f64(fixed_at<double>(row));
    case Type::Utf8:
    case Type::LargeUtf8:
    case Type::Utf8View: return Value::str(string_at(row));
    case Type::List: return list_at<int32_t>(row);
    case Type::LargeList: return list_at<int64_t>(row);
    case Type::Struct: return struct_row_to_value(as<arrow::StructArray>(*array_), row);
  }
  // Reached only for a value outside the Type enumeration.
  return Value();
}

std::optional<Result<Value>> ColumnReader::eval_scalar_literal(int64_t row, ScalarOp op, const Value& literal,
                                                               bool reversed) const {
  // Relies on List, LargeList and Struct coming last in Type. Nested columns and non-comparison
  // operators are left to the caller by returning nullopt.
  if (type_ >= Type::List || !is_comparison(op)) return std::nullopt;
  // With a null cell, Eq is true only against a null literal and NotEq is its opposite. An
  // ordering operator gives a null Value.
  if (is_null(row)) {
    if (op == ScalarOp::Eq) return Value::boolean(literal.is_null());
    if (op == ScalarOp::NotEq) return Value::boolean(!literal.is_null());
    return Value();
  }
  // A non-null cell against a null literal orders to null. Under Eq it is false and under NotEq
  // true.
  if (literal.is_null()) return is_ordering(op) ? Result<Value>(Value()) : mismatch(op);
  // The cell is compared where it lies: no Value is built for it.
  auto number = [&](double cell) -> Result<Value> {
    // A numeric cell against a non-numeric literal, such as a string, is unorderable: Eq is false
    // and Lt fails.
    if (!literal.is_number()) return mismatch(op);
    return compare_numbers(op, cell, literal.to_f64(), reversed);
  };
  // Integer against integer exactly, as compare and eq_value do.
  auto integer = [&](auto cell) -> Result<Value> {
    constexpr bool is_signed = std::is_signed_v<decltype(cell)>;
    if (literal.is_integer()) {
      // The usual case, a literal of the cell's own signedness, is one comparison.
      if constexpr (is_signed) {
        // An int64 comparison is exact for every signed cell width, since each one widens
        // losslessly.
        if (literal.is_i64()) return compare_same<int64_t>(op, cell, literal.as_i64(), reversed);
      } else {
        if (literal.is_u64()) return compare_same<uint64_t>(op, cell, literal.as_u64(), reversed);
      }
      // A signed cell is sign-extended to 64 bits, so int8 -1 becomes all ones with is_signed
      // true. compare_integers receives each side's bits with its signedness.
      auto bits = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(cell)) : static_cast<uint64_t>(cell);
      return by_ordering(op, compare_integers(bits, is_signed, literal.as_u64(), literal.is_i64()), reversed);
    }
    // A non-integer literal takes the double comparison, which also refuses literals that are not
    // numbers.
    return number(static_cast<double>(cell));
  };
  switch (type_) {
    case Type::Boolean: {
      if (!literal.is_bool()) return mismatch(op);
      // Booleans order false before true: a true cell against a false literal under Gt gives true.
      return by_ordering(op, bit_at(row) <=> literal.as_bool(), reversed);
    }
    case Type::Int8: return integer(fixed_at<int8_t>(row));
    case Type::Int16: return integer(fixed_at<int16_t>(row));
    case Type::Int32: return integer(fixed_at<int32_t>(row));
    case Type::Int64: return integer(fixed_at<int64_t>(row));
    case Type::UInt8: return integer(fixed_at<uint8_t>(row));
    case Type::UInt16: return integer(fixed_at<uint16_t>(row));
    case Type::UInt32: return integer(fixed_at<uint32_t>(row));
    case Type::UInt64: return integer(fixed_at<uint64_t>(row));
    // A float cell widens to double exactly before the comparison.
    case Type::Float32: return number(fixed_at<float>(row));
    case Type::Float64: return number(fixed_at<double>(row));
    case Type::Utf8:
    case Type::LargeUtf8:
    case Type::Utf8View:
      if (!literal.is_str()) return mismatch(op);
      // Strings compare only with string literals, byte-wise on the bytes in place.
      return compare_strings(op, string_at(row), literal.as_str(), reversed);
    case Type::List:
    case Type::LargeList:
    case Type::Struct: break;
  }
  // Unreachable for nested types, which the first test already turned away.
  return std::nullopt;
}

Result<Value> array_row_to_value(const arrow::Array& array, int64_t row) {
  // Polars writes the elements of a literal such as [None] as a column of
  // type Null: every cell of it is Null. Payload columns of that type are
  // still refused when bound.
  if (array.type_id() == arrow::Type::NA) return Value();
  auto type = reader_type(array.type_id());
  if (!type) return fail(cat("unsupported list/struct value type: ", arrow_type_name(*array.type())));
  // IsNull accounts for the array's slice offset, as do the Value and GetView accessors below.
  if (array.IsNull(row)) return Value();
  switch (*type) {
    case Type::Boolean: return Value::boolean(as<arrow::BooleanArray>(array).Value(row));
    case Type::Int8: return Value::i64(as<arrow::Int8Array>(array).Value(row));
    case Type::Int16: return Value::i64(as<arrow::Int16Array>(array).Value(row));
    case Type::Int32: return Value::i64(as<arrow::Int32Array>(array).Value(row));
    case Type::Int64: return Value::i64(as<arrow::Int64Array>(array).Value(row));
    case Type::UInt8: return Value::u64(as<arrow::UInt8Array>(array).Value(row));
    case Type::UInt16: return Value::u64(as<arrow::UInt16Array>(array).Value(row));
    case Type::UInt32: return Value::u64(as<arrow::UInt32Array>(array).Value(row));
    case Type::UInt64: return Value::u64(as<arrow::UInt64Array>(array).Value(row));
    case Type::Float32: return Value::f64(as<arrow::FloatArray>(array).Value(row));
    case Type::Float64: return Value::f64(as<arrow::DoubleArray>(array).Value(row));
    case Type::Utf8: return Value::str(as<arrow::StringArray>(array).GetView(row));
    case Type::LargeUtf8: return Value::str(as<arrow::LargeStringArray>(array).GetView(row));
    case Type::Utf8View: return Value::str(as<arrow::StringViewArray>(array).GetView(row));
    // Nested lists recurse through range_to_values into this function for each element.
    case Type::List: return list_row_to_value<arrow::ListArray>(array, row);
    case Type::LargeList: return list_row_to_value<arrow::LargeListArray>(array, row);
    case Type::Struct: return struct_row_to_value(as<arrow::StructArray>(array), row);
  }
  return Value();
}

Result<ValueList> array_to_values(const arrow::Array& array) {
  // Every row of the array, from 0 to length.
  return range_to_values(array, 0, array.length());
}

Result<Value> struct_row_to_value(const arrow::StructArray& array, int64_t row) {
  const auto& fields = array.struct_type()->fields();
  // Field names come from the struct type, and values from the child arrays at the same row. Only
  // as many fields as both provide are taken.
  const auto count = std::min(fields.size(), static_cast<size_t>(array.num_fields()));
  FieldList out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // The struct's own null bit is not read here: value() and array_row_to_value test it before
    // calling.
    TW_ASSIGN_OR_RETURN(auto value, array_row_to_value(*array.field(static_cast<int>(i)), row));
    out.push_back(Field{fields[i]->name(), std::move(value)});
  }
  return Value::structure(std::move(out));
}

namespace {

// A literal may not decode into more values than this: a few hundred bytes
// of IPC can announce billions of buffer-less values (nulls, empty structs).
constexpr uint64_t kMaxLiteralValues = uint64_t{1} << 24;

// For example, a = UINT64_MAX - 1 and b = 5 give UINT64_MAX instead of wrapping to 3.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// How many values converting rows [begin, end) of `array` would build,
// nested ones included; saturates instead of overflowing.
uint64_t values_in_range(const arrow::Array& array, int64_t begin, int64_t end) {
  // Each row counts as one value, and its nested values are added to that count. Null rows count
  // too.
  uint64_t total = end > begin ? static_cast<uint64_t>(end - begin) : 0;
  if (total == 0) return 0;
  switch (array.type_id()) {
    case arrow::Type::LIST: {
      const auto& list = static_cast<const arrow::ListArray&>(array);
      // A list adds its elements over the offset range of the rows. For example, two rows [[1, 2],
      // [3]] give 2 + 3 = 5.
      return saturating_add(total, values_in_range(*list.values(), list.value_offset(begin), list.value_offset(end)));
    }
    case arrow::Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::LargeListArray&>(array);
      return saturating_add(total, values_in_range(*list.values(), list.value_offset(begin), list.value_offset(end)));
    }
    case arrow::Type::STRUCT: {
      const auto& st = static_cast<const arrow::StructArray&>(array);
      // Each struct field adds its own count over the same rows. For example, three rows of a
      // struct with two scalar fields give 3 + 3 + 3 = 9.
      for (int i = 0; i < st.num_fields(); ++i) total = saturating_add(total, values_in_range(*st.field(i), begin, end));
      return total;
    }
    default:
      // Scalar types, and the Null type with no buffers, count one per row.
      return total;
  }
}

}  // namespace

Result<Value> ipc_list_literal_to_value(std::span<const uint8_t> bytes) {
  // The buffer borrows the bytes: they outlive the reader, which is local.
  auto buffer = std::make_shared<arrow::Buffer>(bytes.data(), static_cast<int64_t>(bytes.size()));
  auto input = std::make_shared<arrow::io::BufferReader>(buffer);
  // Bytes from JSON sit anywhere in memory: have the reader copy buffers
  // that are not aligned for their type instead of reading them misaligned.
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  // Opening reads the schema message; the batch follows.
  auto opened = arrow::ipc::RecordBatchStreamReader::Open(input, options);
  if (!opened.ok()) return std::unexpected(arrow_error(opened.status(), "invalid Polars Arrow IPC list literal"));
  std::shared_ptr<arrow::RecordBatch> batch;
  // Only the first batch is read; any later batches in the stream are not.
  auto status = (*opened)->ReadNext(&batch);
  if (!status.ok()) return std::unexpected(arrow_error(status, "invalid Polars Arrow IPC list literal batch"));
  // A null batch with an ok status means the stream ended before any batch.
  if (!batch) return fail("Polars Arrow IPC list literal is empty");
  // Literal bytes come from the caller: offsets and lengths are checked
  // before any of them is followed.
  status = batch->ValidateFull();
  if (!status.ok()) return std::unexpected(arrow_error(status, "invalid Polars Arrow IPC list literal batch"));
  if (batch->num_columns() != 1) {
    return fail(cat("Polars Arrow IPC list literal expected one column, got ", batch->num_columns(), " columns"));
  }
  // The count is taken and checked before anything is built, so an oversized literal fails without
  // allocating its values.
  const uint64_t count = values_in_range(*batch->column(0), 0, batch->num_rows());
  if (count > kMaxLiteralValues) {
    return fail(cat("Polars Arrow IPC list literal is too large (", count, " values, at most ", kMaxLiteralValues, ")"));
  }
  // Each row of the single column becomes one element of the returned list.
  return range_to_value_list(*batch->column(0), 0, batch->num_rows());
}

}  // namespace tarnwick::dsl
