#include "python/result_table.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::python {

namespace {

using dsl::Value;

// The common type of the values seen at one position of the states (a
// slot, a list's items, a struct's field), widened value by value.
struct Shape {
  enum class Kind { Null, Bool, Int, Float, Str, List, Struct, Json };
  Kind kind = Kind::Null;
  // Int: which integer kinds occurred, and whether a value fits only one.
  bool has_i64 = false;
  bool has_u64 = false;
  bool negative = false;
  bool beyond_i64 = false;
  std::vector<Shape> item;          // List: exactly one, once an item was seen
  std::vector<std::string> names;   // Struct: fields in first-seen order
  std::vector<Shape> fields;        // Struct: one per name

  size_t field(std::string_view name) {
    for (size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) return k;
    }
    names.emplace_back(name);
    fields.emplace_back();
    return names.size() - 1;
  }
};

Shape::Kind kind_of(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return Shape::Kind::Null;
    case Value::Kind::Bool: return Shape::Kind::Bool;
    case Value::Kind::I64:
    case Value::Kind::U64: return Shape::Kind::Int;
    case Value::Kind::F64: return Shape::Kind::Float;
    case Value::Kind::Str: return Shape::Kind::Str;
    case Value::Kind::List: return Shape::Kind::List;
    case Value::Kind::Struct: return Shape::Kind::Struct;
  }
  return Shape::Kind::Json;
}

void join(Shape& shape, const Value& value) {
  using K = Shape::Kind;
  if (value.is_null() || shape.kind == K::Json) return;
  const K kind = kind_of(value);
  if (shape.kind == K::Null) {
    shape.kind = kind;
  } else if (shape.kind != kind) {
    const bool numbers = (shape.kind == K::Int || shape.kind == K::Float) && (kind == K::Int || kind == K::Float);
    if (!numbers) {
      shape = Shape{};
      shape.kind = K::Json;
      return;
    }
    shape.kind = K::Float;
  }
  switch (shape.kind) {
    case K::Int:
      if (value.is_i64()) {
        shape.has_i64 = true;
        shape.negative |= value.as_i64() < 0;
      } else {
        shape.has_u64 = true;
        shape.beyond_i64 |= value.as_u64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      }
      break;
    case K::List:
      if (shape.item.empty()) shape.item.emplace_back();
      for (const Value& item : value.as_list()) join(shape.item[0], item);
      break;
    case K::Struct:
      for (const dsl::Field& f : value.as_struct()) {
        const size_t k = shape.field(f.name);
        join(shape.fields[k], f.value);
      }
      break;
    default:
      break;
  }
}

// The slot of `row[k]` in a state shape: position k when the row's names
// match the shape's one for one (every row of one kernel does), else by
// name. A repeated name in a row ends up holding its last value.
template <class F>
void for_each_slot(Shape& shape, const StateRow& row, F&& f) {
  bool aligned = row.size() == shape.names.size();
  for (size_t k = 0; aligned && k < row.size(); ++k) aligned = row[k].first == shape.names[k];
  for (size_t k = 0; k < row.size(); ++k) f(aligned ? k : shape.field(row[k].first), row[k].second);
}

std::shared_ptr<arrow::DataType> int_type(const Shape& shape) {
  if (!shape.has_i64) return arrow::uint64();
  if (!shape.has_u64 || !shape.beyond_i64) return arrow::int64();
  if (!shape.negative) return arrow::uint64();
  return arrow::float64();
}

std::shared_ptr<arrow::Field> field_of(const std::string& name, const Shape& shape);

std::shared_ptr<arrow::DataType> type_of(const Shape& shape) {
  using K = Shape::Kind;
  switch (shape.kind) {
    case K::Null: return arrow::null();
    case K::Bool: return arrow::boolean();
    case K::Int: return int_type(shape);
    case K::Float: return arrow::float64();
    case K::Str:
    case K::Json: return arrow::utf8();
    case K::List: return arrow::list(field_of("item", shape.item.empty() ? Shape{} : shape.item[0]));
    case K::Struct: {
      arrow::FieldVector fields;
      for (size_t k = 0; k < shape.names.size(); ++k) fields.push_back(field_of(shape.names[k], shape.fields[k]));
      return arrow::struct_(std::move(fields));
    }
  }
  return arrow::null();
}

std::shared_ptr<arrow::Field> field_of(const std::string& name, const Shape& shape) {
  auto field = arrow::field(name, type_of(shape));
  if (shape.kind == Shape::Kind::Json) {
    field = field->WithMetadata(arrow::key_value_metadata({kEncodingKey}, {kJsonEncoding}));
  }
  return field;
}

void write_json(std::string& out, const Value& value);

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Floats as Python's json module writes them (shortest form that reads
// back, NaN and Infinity spelled out), so json.loads restores every value.
void write_json_f64(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
  } else if (std::isinf(f)) {
    out += f > 0 ? "Infinity" : "-Infinity";
  } else {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string_view text(buf, static_cast<size_t>(end - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
  }
}

void write_json(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::I64: out += std::to_string(value.as_i64()); return;
    case Value::Kind::U64: out += std::to_string(value.as_u64()); return;
    case Value::Kind::F64: write_json_f64(out, value.as_f64()); return;
    case Value::Kind::Str: write_json_string(out, value.as_str()); return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& item : value.as_list()) {
        if (!first) out += ',';
        first = false;
        write_json(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Struct: {
      out += '{';
      bool first = true;
      for (const dsl::Field& f : value.as_struct()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, f.name);
        out += ':';
        write_json(out, f.value);
      }
      out += '}';
      return;
    }
  }
}

// Appends values of one shape to the builder made for its type.
class ValueAppender {
 public:
  arrow::Status append(arrow::ArrayBuilder* builder, const Shape& shape, const Value& value) {
    using K = Shape::Kind;
    if (value.is_null()) return builder->AppendNull();
    switch (shape.kind) {
      case K::Null:
        return builder->AppendNull();
      case K::Bool:
        return static_cast<arrow::BooleanBuilder*>(builder)->Append(value.as_bool());
      case K::Int:
        switch (builder->type()->id()) {
          case arrow::Type::UINT64:
            // Only non-negative values reach an unsigned column.
            return static_cast<arrow::UInt64Builder*>(builder)->Append(
                value.is_u64() ? value.as_u64() : static_cast<uint64_t>(value.as_i64()));
          case arrow::Type::INT64:
            // Only values within the signed range reach a signed column.
            return static_cast<arrow::Int64Builder*>(builder)->Append(
                value.is_i64() ? value.as_i64() : static_cast<int64_t>(value.as_u64()));
          default:
            return static_cast<arrow::DoubleBuilder*>(builder)->Append(value.to_f64());
        }
      case K::Float:
        return static_cast<arrow::DoubleBuilder*>(builder)->Append(value.to_f64());
      case K::Str: {
        auto text = value.as_str();
        text_bytes_ += text.size();
        return static_cast<arrow::StringBuilder*>(builder)->Append(text);
      }
      case K::Json: {
        scratch_.clear();
        write_json(scratch_, value);
        text_bytes_ += scratch_.size();
        return static_cast<arrow::StringBuilder*>(builder)->Append(scratch_);
      }
      case K::List: {
        auto* list = static_cast<arrow::ListBuilder*>(builder);
        ARROW_RETURN_NOT_OK(list->Append());
        for (const Value& item : value.as_list()) {
          ARROW_RETURN_NOT_OK(append(list->value_builder(), shape.item[0], item));
        }
        return arrow::Status::OK();
      }
      case K::Struct: {
        auto* record = static_cast<arrow::StructBuilder*>(builder);
        ARROW_RETURN_NOT_OK(record->Append());
        const auto& fields = value.as_struct();
        for (size_t k = 0; k < shape.names.size(); ++k) {
          // The last field of that name, as a dict would keep it; null when absent.
          const Value* found = nullptr;
          for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
            if (it->name == shape.names[k]) {
              found = &it->value;
              break;
            }
          }
          ARROW_RETURN_NOT_OK(append(record->field_builder(static_cast<int>(k)), shape.fields[k],
                                     found ? *found : null_));
        }
        return arrow::Status::OK();
      }
    }
    return arrow::Status::Invalid("value of unknown shape");
  }

  // One state row as a struct entry of the state shape.
  arrow::Status append_row(arrow::StructBuilder* builder, Shape& shape, const StateRow& row) {
    ARROW_RETURN_NOT_OK(builder->Append());
    slot_values_.assign(shape.names.size(), &null_);
    for_each_slot(shape, row, [&](size_t k, const Value& value) { slot_values_[k] = &value; });
    for (size_t k = 0; k < shape.names.size(); ++k) {
      ARROW_RETURN_NOT_OK(append(builder->field_builder(static_cast<int>(k)), shape.fields[k], *slot_values_[k]));
    }
    return arrow::Status::OK();
  }

  size_t text_bytes() const { return text_bytes_; }
  void add_text_bytes(size_t n) { text_bytes_ += n; }
  void reset_text_bytes() { text_bytes_ = 0; }

 private:
  std::string scratch_;
  std::vector<const Value*> slot_values_;
  const Value null_;
  size_t text_bytes_ = 0;
};

// A batch closes early once its texts pass this size, far below the 2 GiB
// a 32-bit offset can address.
constexpr size_t kBatchTextBytes = size_t{1} << 29;

class TableBuilder {
 public:
  TableBuilder(bool string_ids, bool intermediate, Shape state)
      : string_ids_(string_ids), intermediate_(intermediate), state_(std::move(state)) {}

  Status init() {
    const auto id = string_ids_ ? arrow::utf8() : arrow::uint64();
    const auto state_type = type_of(state_);
    arrow::FieldVector fields{
        arrow::field("start", id),           arrow::field("end", id),
        arrow::field("length", arrow::uint32()), arrow::field("nodes", arrow::list(id)),
        arrow::field("edges", arrow::list(id)),  arrow::field("state", state_type),
    };
    if (intermediate_) fields.push_back(arrow::field("intermediate_states", arrow::list(state_type)));
    schema_ = arrow::schema(std::move(fields));
    for (const auto& field : schema_->fields()) {
      auto builder = arrow::MakeBuilder(field->type());
      if (!builder.ok()) return fail("cannot build the result column " + field->name() + ": " + builder.status().ToString());
      builders_.push_back(std::move(*builder));
    }
    return ok();
  }

  Status add(const PySearchPath& path) {
    auto status = append(path);
    if (!status.ok()) return fail("cannot build the result table: " + status.ToString());
    ++rows_;
    return ok();
  }

  bool batch_full(size_t batch_rows) const { return rows_ >= batch_rows || values_.text_bytes() >= kBatchTextBytes; }

  Status flush() {
    if (rows_ == 0) return ok();
    arrow::ArrayVector columns;
    for (auto& builder : builders_) {
      std::shared_ptr<arrow::Array> column;
      auto status = builder->Finish(&column);
      if (!status.ok()) return fail("cannot build the result table: " + status.ToString());
      columns.push_back(std::move(column));
    }
    batches_.push_back(arrow::RecordBatch::Make(schema_, static_cast<int64_t>(rows_), std::move(columns)));
    rows_ = 0;
    values_.reset_text_bytes();
    return ok();
  }

  ResultTable take() { return ResultTable{schema_, std::move(batches_)}; }

 private:
  arrow::Status append_id(arrow::ArrayBuilder* builder, const OwnedGraphId& id) {
    if (!string_ids_) return static_cast<arrow::UInt64Builder*>(builder)->Append(id.is_u64() ? id.u64() : 0);
    if (!id.is_u64()) {
      values_.add_text_bytes(id.str().size());
      return static_cast<arrow::StringBuilder*>(builder)->Append(id.str());
    }
    // One graph never mixes the kinds; shown as text should it happen.
    return static_cast<arrow::StringBuilder*>(builder)->Append(std::to_string(id.u64()));
  }

  arrow::Status append_ids(arrow::ArrayBuilder* column, const std::vector<OwnedGraphId>& ids) {
    auto* list = static_cast<arrow::ListBuilder*>(column);
    ARROW_RETURN_NOT_OK(list->Append());
    auto* values = list->value_builder();
    if (!string_ids_) {
      auto* ints = static_cast<arrow::UInt64Builder*>(values);
      ARROW_RETURN_NOT_OK(ints->Reserve(static_cast<int64_t>(ids.size())));
      for (const OwnedGraphId& id : ids) ints->UnsafeAppend(id.is_u64() ? id.u64() : 0);
      return arrow::Status::OK();
    }
    for (const OwnedGraphId& id : ids) ARROW_RETURN_NOT_OK(append_id(values, id));
    return arrow::Status::OK();
  }

  arrow::Status append(const PySearchPath& path) {
    if (path.nodes.empty()) return arrow::Status::Invalid("a result path without nodes");
    ARROW_RETURN_NOT_OK(append_id(builders_[0].get(), path.nodes.front()));
    ARROW_RETURN_NOT_OK(append_id(builders_[1].get(), path.nodes.back()));
    ARROW_RETURN_NOT_OK(
        static_cast<arrow::UInt32Builder*>(builders_[2].get())->Append(static_cast<uint32_t>(path.edges.size())));
    ARROW_RETURN_NOT_OK(append_ids(builders_[3].get(), path.nodes));
    ARROW_RETURN_NOT_OK(append_ids(builders_[4].get(), path.edges));
    ARROW_RETURN_NOT_OK(values_.append_row(static_cast<arrow::StructBuilder*>(builders_[5].get()), state_, path.state));
    if (intermediate_) {
      auto* list = static_cast<arrow::ListBuilder*>(builders_[6].get());
      if (!path.intermediate_states) return list->AppendNull();
      ARROW_RETURN_NOT_OK(list->Append());
      auto* rows = static_cast<arrow::StructBuilder*>(list->value_builder());
      for (const StateRow& row : *path.intermediate_states) ARROW_RETURN_NOT_OK(values_.append_row(rows, state_, row));
    }
    return arrow::Status::OK();
  }

  bool string_ids_;
  bool intermediate_;
  Shape state_;
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  ValueAppender values_;
  size_t rows_ = 0;
};

}  // namespace

Result<ResultTable> result_table(const PySearchResult& result, size_t batch_rows) {
  const auto& paths = result.paths;
  bool string_ids = result.shape.string_ids;
  bool intermediate = result.shape.intermediate_states;
  if (!paths.empty()) {
    string_ids = !paths.front().nodes.empty() && !paths.front().nodes.front().is_u64();
    intermediate = paths.front().intermediate_states.has_value();
  }

  // The state's type comes first: every value of every row has to be seen
  // before a builder can be made.
  Shape state;
  state.kind = Shape::Kind::Struct;
  for (const std::string& slot : result.shape.slots) state.field(slot);
  auto join_row = [&](const StateRow& row) {
    for_each_slot(state, row, [&](size_t k, const Value& value) { join(state.fields[k], value); });
  };
  for (const PySearchPath& path : paths) {
    join_row(path.state);
    if (intermediate && path.intermediate_states) {
      for (const StateRow& row : *path.intermediate_states) join_row(row);
    }
  }

  TableBuilder table(string_ids, intermediate, std::move(state));
  TW_RETURN_IF_ERROR(table.init());
  for (const PySearchPath& path : paths) {
    TW_RETURN_IF_ERROR(table.add(path));
    if (table.batch_full(batch_rows == 0 ? 1 : batch_rows)) TW_RETURN_IF_ERROR(table.flush());
  }
  TW_RETURN_IF_ERROR(table.flush());
  return table.take();
}

}  // namespace tarnwick::python
