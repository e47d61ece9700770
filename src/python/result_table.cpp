/*
 * Converts a search result into an Arrow table made of record batches. First, every final and
 * intermediate state value is joined into one Shape, which widens kinds value by value and falls
 * back to JSON text when kinds conflict; that gives the single state type. TableBuilder builds the
 * schema: start, end, length, nodes, edges, state, and optionally intermediate_states. It writes
 * id columns straight into buffers and appends state values through Column trees that mirror the
 * Shape. Rows go in window by window, with buffers reserved up front. A batch closes at batch_rows
 * or once its texts reach kBatchTextBytes. A value outside the joined type aborts the whole table.
 */
#include "python/result_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <arrow/buffer_builder.h>

namespace tarnwick::python {

namespace {

using dsl::Value;

// The common type of the values seen at one position of the states (a
// slot, a list's items, a struct's field), widened value by value.
struct Shape {
  // Null means no non-null value has been seen yet. Json absorbs everything: once two kinds that
  // are not both numbers meet, the position is written as JSON text.
  enum class Kind { Null, Bool, Int, Float, Str, List, Struct, Json };
  Kind kind = Kind::Null;
  // Int: which integer kinds occurred, and whether a value fits only one.
  bool has_i64 = false;
  bool has_u64 = false;
  // Set by an i64 value below zero.
  bool negative = false;
  // Set by a u64 value above INT64_MAX, which int64 cannot hold.
  bool beyond_i64 = false;
  std::vector<Shape> item;          // List: exactly one, once an item was seen
  std::vector<std::string> names;   // Struct: fields in first-seen order
  std::vector<Shape> fields;        // Struct: one per name

  // Looks the name up linearly and returns its index. An unknown name is appended with a fresh
  // Null shape, which keeps names and fields the same length and in first-seen order.
  size_t field(std::string_view name) {
    for (size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) return k;
    }
    names.emplace_back(name);
    fields.emplace_back();
    return names.size() - 1;
  }
};

// Int covers both integer kinds. Their split is kept in the Shape flags instead of in the kind.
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
  // Reached only for a Value kind outside the switch.
  return Shape::Kind::Json;
}

// Widens `shape` so that it also covers `value`, recursing into list items and struct fields.
void join(Shape& shape, const Value& value) {
  using K = Shape::Kind;
  // A null never changes the shape, so a position that only ever holds null stays Null. A Json
  // shape takes nothing more.
  if (value.is_null() || shape.kind == K::Json) return;
  const K kind = kind_of(value);
  if (shape.kind == K::Null) {
    shape.kind = kind;
  } else if (shape.kind != kind) {
    // Int meeting Float widens to Float; for example 1 then 2.5 gives Float. Any other pair of
    // kinds, such as "a" then 3, turns the position into Json.
    const bool numbers = (shape.kind == K::Int || shape.kind == K::Float) && (kind == K::Int || kind == K::Float);
    if (!numbers) {
      // The reset drops the item and field shapes gathered so far, so a Json position has no
      // children.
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
      // The item shape is created by the first list seen, even an empty one. Every list of this
      // position joins into that same one shape.
      if (shape.item.empty()) shape.item.emplace_back();
      for (const Value& item : value.as_list()) join(shape.item[0], item);
      break;
    case K::Struct:
      // Fields are matched by name. A field that is absent from some values is simply not joined
      // for them, and those values get null there when appended.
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
// Whether the row's names are the shape's, one for one (every row of one
// kernel's states is).
bool aligned(const Shape& shape, const StateRow& row) {
  // The shape may hold more names than the row, for example slots seeded from the result's shape,
  // and then the row is matched by name.
  if (row.size() != shape.names.size()) return false;
  for (size_t k = 0; k < row.size(); ++k) {
    if (row[k].first != shape.names[k]) return false;
  }
  return true;
}

// Joins a state row into the state shape, slot by slot; a repeated name
// ends up typed by all of its values.
void join_row(Shape& shape, const StateRow& row) {
  // When the row is not aligned, field() finds each name or adds it at the end of the shape.
  const bool is_aligned = aligned(shape, row);
  for (size_t k = 0; k < row.size(); ++k) {
    join(shape.fields[is_aligned ? k : shape.field(row[k].first)], row[k].second);
  }
}

// Picks the narrowest type that holds every integer seen. Only u64 values give uint64. No u64
// value above INT64_MAX gives int64; for example 5 and u64 7 give int64. A value above INT64_MAX
// with no negative gives uint64; for example 5 and 2^63. Both a negative and a value above
// INT64_MAX give float64; for example -1 and 2^63, since neither 64-bit integer type holds both.
std::shared_ptr<arrow::DataType> int_type(const Shape& shape) {
  if (!shape.has_i64) return arrow::uint64();
  if (!shape.has_u64 || !shape.beyond_i64) return arrow::int64();
  if (!shape.negative) return arrow::uint64();
  return arrow::float64();
}

// type_of and field_of recurse into each other through list items and struct fields.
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
    // A list whose items were never seen gets null items.
    case K::List: return arrow::list(field_of("item", shape.item.empty() ? Shape{} : shape.item[0]));
    case K::Struct: {
      arrow::FieldVector fields;
      for (size_t k = 0; k < shape.names.size(); ++k) fields.push_back(field_of(shape.names[k], shape.fields[k]));
      return arrow::struct_(std::move(fields));
    }
  }
  return arrow::null();
}

// Json positions carry kEncodingKey metadata, so readers can tell JSON text from plain strings.
// The tag applies at any depth, because list items and struct fields are built here too.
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
    // 32 characters are enough for the shortest round-trip form of any double.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string_view text(buf, static_cast<size_t>(end - buf));
    out += text;
    // to_chars writes 1.0 as "1", so ".0" is added to make it read back as a float. "1.5" and
    // "1e+20" already contain '.' or 'e' and stay as they are.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
  }
}

// Struct fields are written in stored order, repeated names included. json.loads keeps the last
// one, which matches the last-value rule of state_to_py.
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

// A builder of one position of the state, with the conversion its values
// need decided once rather than per value.
struct Column {
  // The Int shape is split here by int_type into U64, I64 or IntAsF64, so append never recomputes
  // the integer type.
  enum class Kind { Null, Bool, U64, I64, IntAsF64, F64, Str, Json, List, Struct };
  Kind kind = Kind::Null;
  arrow::ArrayBuilder* builder = nullptr;
  std::vector<Column> children;  // List: the items; Struct: one per field
  // Points into the Shape this column was made from. That shape and its item and field vectors
  // must stay in place and unchanged while the column is used.
  const Shape* shape = nullptr;

  // The builder must come from MakeBuilder over type_of(shape). That is what makes the casts to
  // list and struct builders valid, and it is why struct child k matches the shape's field k.
  static Column of(const Shape& shape, arrow::ArrayBuilder* builder) {
    using K = Shape::Kind;
    Column c;
    c.builder = builder;
    c.shape = &shape;
    switch (shape.kind) {
      case K::Null: c.kind = Kind::Null; break;
      case K::Bool: c.kind = Kind::Bool; break;
      case K::Int: {
        const auto id = int_type(shape)->id();
        c.kind = id == arrow::Type::UINT64 ? Kind::U64 : id == arrow::Type::INT64 ? Kind::I64 : Kind::IntAsF64;
        break;
      }
      case K::Float: c.kind = Kind::F64; break;
      case K::Str: c.kind = Kind::Str; break;
      case K::Json: c.kind = Kind::Json; break;
      case K::List: {
        c.kind = Kind::List;
        // A lasting Null shape for list items never seen. Any non-null item then misses.
        static const Shape kNothing;
        auto* list = static_cast<arrow::ListBuilder*>(builder);
        c.children.push_back(of(shape.item.empty() ? kNothing : shape.item[0], list->value_builder()));
        break;
      }
      case K::Struct: {
        c.kind = Kind::Struct;
        auto* record = static_cast<arrow::StructBuilder*>(builder);
        for (size_t k = 0; k < shape.fields.size(); ++k) {
          c.children.push_back(of(shape.fields[k], record->field_builder(static_cast<int>(k))));
        }
        break;
      }
    }
    return c;
  }
};

// Appends values to the columns made for their shapes, the join of every
// value. A value the column's type would not hold is refused with a shape
// miss (a broken join, never bad input).
class ValueAppender {
 public:
  // True after a refusal of that kind (other failures are real errors).
  bool shape_miss() const { return shape_miss_; }

  // A null goes in as an Arrow null at every kind, including Json, where it does not become the
  // text "null".
  arrow::Status append(const Column& column, const Value& value) {
    using K = Column::Kind;
    arrow::ArrayBuilder* builder = column.builder;
    if (value.is_null()) return builder->AppendNull();
    const Shape& shape = *column.shape;
    switch (column.kind) {
      // A Null column only ever saw nulls, so any real value is outside the join.
      case K::Null:
        return miss();
      case K::Bool:
        if (!value.is_bool()) return miss();
        return static_cast<arrow::BooleanBuilder*>(builder)->Append(value.as_bool());
      case K::U64:
        // Only non-negative values reach an unsigned column; a signed one
        // keeps it unsigned only beside values beyond the signed range.
        if (value.is_u64()) return static_cast<arrow::UInt64Builder*>(builder)->Append(value.as_u64());
        if (!value.is_i64() || value.as_i64() < 0 || !shape.beyond_i64) return miss();
        return static_cast<arrow::UInt64Builder*>(builder)->Append(static_cast<uint64_t>(value.as_i64()));
      case K::I64:
        if (value.is_i64()) return static_cast<arrow::Int64Builder*>(builder)->Append(value.as_i64());
        // For example, u64 7 in an I64 column is stored as 7. A u64 above INT64_MAX misses.
        if (!value.is_u64() || value.as_u64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return miss();
        }
        return static_cast<arrow::Int64Builder*>(builder)->Append(static_cast<int64_t>(value.as_u64()));
      case K::IntAsF64:
        // A float here would mean the join should have widened to Float, so it is refused rather
        // than converted.
        if (!value.is_integer()) return miss();
        return static_cast<arrow::DoubleBuilder*>(builder)->Append(value.to_f64());
      case K::F64:
        if (!value.is_number()) return miss();
        return static_cast<arrow::DoubleBuilder*>(builder)->Append(value.to_f64());
      case K::Str: {
        if (!value.is_str()) return miss();
        auto text = value.as_str();
        // Text sizes are counted so that batch_full can close a batch before its string offsets
        // grow too far.
        text_bytes_ += text.size();
        return static_cast<arrow::StringBuilder*>(builder)->Append(text);
      }
      case K::Json: {
        // A Json column turns any non-null value into text, so it cannot miss. scratch_ is reused
        // to avoid an allocation for each value.
        scratch_.clear();
        write_json(scratch_, value);
        text_bytes_ += scratch_.size();
        return static_cast<arrow::StringBuilder*>(builder)->Append(scratch_);
      }
      case K::List: {
        if (!value.is_list()) return miss();
        auto* list = static_cast<arrow::ListBuilder*>(builder);
        ARROW_RETURN_NOT_OK(list->Append());
        // ListBuilder::Append opens a new list, and its length is the number of items then
        // appended to the child builder.
        for (const Value& item : value.as_list()) ARROW_RETURN_NOT_OK(append(column.children[0], item));
        return arrow::Status::OK();
      }
      case K::Struct: {
        if (!value.is_struct()) return miss();
        const auto& fields = value.as_struct();
        const auto& names = shape.names;
        for (const dsl::Field& f : fields) {
          // Every field name is checked against the shape before the struct entry is opened.
          if (std::find(names.begin(), names.end(), f.name) == names.end()) return miss();
        }
        ARROW_RETURN_NOT_OK(static_cast<arrow::StructBuilder*>(builder)->Append());
        for (size_t k = 0; k < names.size(); ++k) {
          // The last field of that name, as a dict would keep it; null when absent.
          const Value* found = &null_;
          for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
            if (it->name == names[k]) {
              found = &it->value;
              break;
            }
          }
          ARROW_RETURN_NOT_OK(append(column.children[k], *found));
        }
        return arrow::Status::OK();
      }
    }
    return arrow::Status::Invalid("value of unknown shape");
  }

  // One state row as an entry of the state column (a Struct column).
  arrow::Status append_row(const Column& column, const StateRow& row) {
    // An aligned row is written by position. Otherwise each name is looked up: an unknown name
    // misses, a slot the row lacks stays null, and a repeated name's later pointer overwrites the
    // earlier one.
    const Shape& shape = *column.shape;
    const size_t n = column.children.size();
    if (aligned(shape, row)) {
      ARROW_RETURN_NOT_OK(static_cast<arrow::StructBuilder*>(column.builder)->Append());
      for (size_t k = 0; k < n; ++k) ARROW_RETURN_NOT_OK(append(column.children[k], row[k].second));
      return arrow::Status::OK();
    }
    slot_values_.assign(n, &null_);
    for (const auto& [name, value] : row) {
      auto at = std::find(shape.names.begin(), shape.names.end(), name);
      if (at == shape.names.end()) return miss();
      slot_values_[static_cast<size_t>(at - shape.names.begin())] = &value;
    }
    ARROW_RETURN_NOT_OK(static_cast<arrow::StructBuilder*>(column.builder)->Append());
    for (size_t k = 0; k < n; ++k) ARROW_RETURN_NOT_OK(append(column.children[k], *slot_values_[k]));
    return arrow::Status::OK();
  }

  // Row `row` of state columns, whose slot k is the shape's field
  // `field_of_slot[k]`; a row kept whole goes by its names.
  arrow::Status append_columns_row(const Column& column, const StateColumns& states,
                                   const std::vector<size_t>& field_of_slot, size_t row) {
    // A row the columns keep whole, with its own names, goes through the by-name path.
    if (const StateRow* whole = states.irregular(row)) return append_row(column, *whole);
    const size_t n = column.children.size();
    slot_values_.assign(n, &null_);
    // Column k of the states fills struct field field_of_slot[k]. Fields that no column covers
    // stay null, such as slots seen only in the other state set or seeded from the result's shape.
    for (size_t k = 0; k < field_of_slot.size(); ++k) slot_values_[field_of_slot[k]] = &states.column(k)[row];
    ARROW_RETURN_NOT_OK(static_cast<arrow::StructBuilder*>(column.builder)->Append());
    for (size_t k = 0; k < n; ++k) ARROW_RETURN_NOT_OK(append(column.children[k], *slot_values_[k]));
    return arrow::Status::OK();
  }

  size_t text_bytes() const { return text_bytes_; }
  // Lets string ids count toward the same batch limit as state texts.
  void add_text_bytes(size_t n) { text_bytes_ += n; }
  void reset_text_bytes() { text_bytes_ = 0; }

 private:
  // Sets the flag before returning an error status, so that TableBuilder::add can tell this
  // refusal from a real Arrow failure.
  arrow::Status miss() {
    shape_miss_ = true;
    return arrow::Status::Invalid("a state value outside the sampled type");
  }

  std::string scratch_;
  std::vector<const Value*> slot_values_;
  const Value null_;
  size_t text_bytes_ = 0;
  bool shape_miss_ = false;
};

// A batch closes early once its texts pass this size, far below the 2 GiB
// a 32-bit offset can address.
constexpr size_t kBatchTextBytes = size_t{1} << 29;

// Integer ids go straight into buffers (no validity bitmap: ids are never
// null); string ids through a string builder.
class IdColumn {
 public:
  // The id kind is fixed for the whole column and for every batch it builds.
  explicit IdColumn(bool strings) : strings_(strings) {}

  arrow::Status reserve(size_t n) {
    if (!strings_) return ints_.Reserve(static_cast<int64_t>(n));
    return strs_.Reserve(static_cast<int64_t>(n));
  }

  arrow::Status append(GraphId id, ValueAppender& texts) {
    if (!strings_) return ints_.Append(id.is_u64() ? id.u64() : 0);
    if (!id.is_u64()) {
      texts.add_text_bytes(id.str().size());
      return strs_.Append(id.str());
    }
    // One graph never mixes the kinds; shown as text should it happen.
    return strs_.Append(std::to_string(id.u64()));
  }

  // Only valid after reserve has made room; IdListColumn reserves first.
  void unsafe_append_int(uint64_t v) { ints_.UnsafeAppend(v); }
  bool strings() const { return strings_; }
  int64_t length() const { return strings_ ? strs_.length() : ints_.length(); }

  // Integer ids become a UInt64Array with no validity bitmap. n is read before Finish, which
  // leaves the builder empty for the next batch.
  arrow::Result<std::shared_ptr<arrow::Array>> finish() {
    if (strings_) return strs_.Finish();
    const int64_t n = ints_.length();
    ARROW_ASSIGN_OR_RAISE(auto values, ints_.Finish());
    return std::make_shared<arrow::UInt64Array>(n, std::move(values));
  }

 private:
  bool strings_;
  arrow::TypedBufferBuilder<uint64_t> ints_;
  arrow::StringBuilder strs_;
};

// Each path's ids as one list, kept as int32 end offsets over a shared id column.
class IdListColumn {
 public:
  // Offsets start at 0, and each list adds its end offset, so n lists leave n+1 offsets. For
  // example, paths of 3 and 2 nodes give 0, 3, 5.
  explicit IdListColumn(bool strings) : values_(strings) { (void)offsets_.Append(0); }

  // The ids of `indices`, `id_of` giving each one's external id.
  template <class Index, class IdOf>
  arrow::Status append(std::span<const Index> indices, IdOf id_of, ValueAppender& texts) {
    if (!values_.strings()) {
      ARROW_RETURN_NOT_OK(values_.reserve(indices.size()));
      for (Index i : indices) {
        const GraphId id = id_of(i);
        values_.unsafe_append_int(id.is_u64() ? id.u64() : 0);
      }
    } else {
      for (Index i : indices) ARROW_RETURN_NOT_OK(values_.append(id_of(i), texts));
    }
    return offsets_.Append(static_cast<int32_t>(values_.length()));
  }

  arrow::Status reserve(size_t lists, size_t ids) {
    ARROW_RETURN_NOT_OK(offsets_.Reserve(static_cast<int64_t>(lists)));
    return values_.reserve(ids);
  }

  arrow::Result<std::shared_ptr<arrow::Array>> finish(const std::shared_ptr<arrow::DataType>& type) {
    // One offset more than there are lists.
    const int64_t n = offsets_.length() - 1;
    ARROW_ASSIGN_OR_RAISE(auto offsets, offsets_.Finish());
    ARROW_ASSIGN_OR_RAISE(auto values, values_.finish());
    // Each batch restarts its values at zero, so its offsets must start again from 0.
    ARROW_RETURN_NOT_OK(offsets_.Append(0));
    return std::make_shared<arrow::ListArray>(type, n, std::move(offsets), std::move(values));
  }

 private:
  arrow::TypedBufferBuilder<int32_t> offsets_;
  IdColumn values_;
};

class TableBuilder {
 public:
  // `state_fields[k]` is the shape's field of the final states' slot k,
  // `step_fields` the same for the intermediate states.
  TableBuilder(bool string_ids, bool intermediate, Shape state, std::vector<size_t> state_fields,
               std::vector<size_t> step_fields)
      : string_ids_(string_ids), intermediate_(intermediate), state_shape_(std::move(state)),
        state_fields_(std::move(state_fields)), step_fields_(std::move(step_fields)), start_(string_ids),
        end_(string_ids), nodes_(string_ids), edges_(string_ids) {}

  // Only state and intermediate_states get generic Arrow builders, from field index 5 on. The
  // first five columns use the hand-made buffers. Both state columns share state_shape_, because
  // result_table joins final and intermediate states into one shape.
  Status init() {
    const auto id = string_ids_ ? arrow::utf8() : arrow::uint64();
    const auto state_type = type_of(state_shape_);
    id_list_ = arrow::list(id);
    arrow::FieldVector fields{
        arrow::field("start", id),           arrow::field("end", id),
        arrow::field("length", arrow::uint32()), arrow::field("nodes", id_list_),
        arrow::field("edges", id_list_),     arrow::field("state", state_type),
    };
    if (intermediate_) fields.push_back(arrow::field("intermediate_states", arrow::list(state_type)));
    schema_ = arrow::schema(std::move(fields));
    for (size_t k = 5; k < schema_->fields().size(); ++k) {
      auto builder = arrow::MakeBuilder(schema_->field(static_cast<int>(k))->type());
      if (!builder.ok()) return fail("cannot build the result table: " + builder.status().ToString());
      builders_.push_back(std::move(*builder));
    }
    state_ = Column::of(state_shape_, builders_[0].get());
    if (intermediate_) {
      auto* list = static_cast<arrow::ListBuilder*>(builders_[1].get());
      intermediate_rows_ = Column::of(state_shape_, list->value_builder());
    }
    return ok();
  }

  // Room for the next `rows` paths holding this many node and edge ids, so
  // that no buffer grows (and copies itself) while a batch is built.
  Status reserve(size_t rows, size_t node_ids, size_t edge_ids) {
    auto status = reserve_all(rows, node_ids, edge_ids);
    if (!status.ok()) return fail("cannot build the result table: " + status.ToString());
    return ok();
  }

  // False when a value does not fit the joined shape.
  Result<bool> add(const PathSet& paths, size_t i) {
    auto status = append(paths, i);
    if (values_.shape_miss()) return false;
    if (!status.ok()) return fail("cannot build the result table: " + status.ToString());
    ++rows_;
    return true;
  }

  bool batch_full(size_t batch_rows) const { return rows_ >= batch_rows || values_.text_bytes() >= kBatchTextBytes; }

  // An empty batch is skipped, so an empty result yields the schema with no batches.
  Status flush() {
    if (rows_ == 0) return ok();
    auto status = finish_batch();
    if (!status.ok()) return fail("cannot build the result table: " + status.ToString());
    rows_ = 0;
    values_.reset_text_bytes();
    return ok();
  }

  // The schema is set by init and does not depend on rows, so the table still has every column
  // when there are no rows.
  ResultTable take() { return ResultTable{schema_, std::move(batches_)}; }

 private:
  // Columns are gathered in schema order: the five fixed columns, then builders_. n is read before
  // Finish empties lengths_.
  arrow::Status finish_batch() {
    arrow::ArrayVector columns;
    ARROW_ASSIGN_OR_RAISE(auto start, start_.finish());
    ARROW_ASSIGN_OR_RAISE(auto end, end_.finish());
    const auto n = lengths_.length();
    ARROW_ASSIGN_OR_RAISE(auto lengths, lengths_.Finish());
    ARROW_ASSIGN_OR_RAISE(auto nodes, nodes_.finish(id_list_));
    ARROW_ASSIGN_OR_RAISE(auto edges, edges_.finish(id_list_));
    columns = {std::move(start), std::move(end), std::make_shared<arrow::UInt32Array>(n, std::move(lengths)),
               std::move(nodes), std::move(edges)};
    for (auto& builder : builders_) {
      std::shared_ptr<arrow::Array> column;
      ARROW_RETURN_NOT_OK(builder->Finish(&column));
      columns.push_back(std::move(column));
    }
    batches_.push_back(arrow::RecordBatch::Make(schema_, static_cast<int64_t>(rows_), std::move(columns)));
    return arrow::Status::OK();
  }

  // String and JSON columns are skipped because their byte sizes are unknown. List items are not
  // reserved, since their counts are unknown, but struct fields get one slot per row.
  static arrow::Status reserve_column(const Column& column, size_t rows) {
    using K = Column::Kind;
    if (column.kind == K::Str || column.kind == K::Json) return arrow::Status::OK();
    ARROW_RETURN_NOT_OK(column.builder->Reserve(static_cast<int64_t>(rows)));
    if (column.kind == K::Struct) {
      for (const Column& child : column.children) ARROW_RETURN_NOT_OK(reserve_column(child, rows));
    }
    return arrow::Status::OK();
  }

  arrow::Status reserve_all(size_t rows, size_t node_ids, size_t edge_ids) {
    ARROW_RETURN_NOT_OK(start_.reserve(rows));
    ARROW_RETURN_NOT_OK(end_.reserve(rows));
    ARROW_RETURN_NOT_OK(lengths_.Reserve(static_cast<int64_t>(rows)));
    ARROW_RETURN_NOT_OK(nodes_.reserve(rows, node_ids));
    ARROW_RETURN_NOT_OK(edges_.reserve(rows, edge_ids));
    return reserve_column(state_, rows);
  }

  // nodes.front() and nodes.back() need a path with at least one node. length is the edge count;
  // for example, 3 nodes and 2 edges give 2.
  arrow::Status append(const PathSet& paths, size_t i) {
    const ExternalIds& ids = *paths.ids();
    const auto nodes = paths.nodes(i);
    const auto edges = paths.edges(i);
    auto node_id = [&](NodeIndex n) { return ids.node(n); };
    auto edge_id = [&](EdgeRow e) { return ids.edge(e); };
    ARROW_RETURN_NOT_OK(start_.append(node_id(nodes.front()), values_));
    ARROW_RETURN_NOT_OK(end_.append(node_id(nodes.back()), values_));
    ARROW_RETURN_NOT_OK(lengths_.Append(static_cast<uint32_t>(edges.size())));
    ARROW_RETURN_NOT_OK(nodes_.append(nodes, node_id, values_));
    ARROW_RETURN_NOT_OK(edges_.append(edges, edge_id, values_));
    ARROW_RETURN_NOT_OK(values_.append_columns_row(state_, paths.states(), state_fields_, i));
    if (intermediate_) {
      auto* list = static_cast<arrow::ListBuilder*>(builders_[1].get());
      const StateColumns* steps = paths.steps();
      // Without recorded steps, the row's intermediate_states is null rather than an empty list.
      if (!steps) return list->AppendNull();
      ARROW_RETURN_NOT_OK(list->Append());
      // Step states are stored one per node, in the paths' flat node order, so path i's states
      // start at its node offset.
      const size_t first = paths.node_offset(i);
      for (size_t k = 0; k < nodes.size(); ++k) {
        ARROW_RETURN_NOT_OK(values_.append_columns_row(intermediate_rows_, *steps, step_fields_, first + k));
      }
    }
    return arrow::Status::OK();
  }

  bool string_ids_;
  bool intermediate_;
  Shape state_shape_;
  std::vector<size_t> state_fields_;
  std::vector<size_t> step_fields_;
  std::shared_ptr<arrow::DataType> id_list_;
  std::shared_ptr<arrow::Schema> schema_;
  IdColumn start_;
  IdColumn end_;
  arrow::TypedBufferBuilder<uint32_t> lengths_;
  IdListColumn nodes_;
  IdListColumn edges_;
  // state, then intermediate_states when recorded
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders_;
  Column state_;
  Column intermediate_rows_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  ValueAppender values_;
  size_t rows_ = 0;
};

// Joins every state of the columns into the state shape; the shape's field
// of each slot, by slot.
std::vector<size_t> join_columns(Shape& shape, const StateColumns& states) {
  // For each named column, the matching shape field is found or added and every value of the
  // column is joined into it. Irregular rows are then joined by name. The returned vector maps
  // column k to its field, for append_columns_row.
  std::vector<size_t> fields;
  for (size_t k = 0; k < states.names().size(); ++k) {
    const size_t f = shape.field(states.names()[k]);
    fields.push_back(f);
    for (const Value& value : states.column(k)) join(shape.fields[f], value);
  }
  for (const auto& [row, whole] : states.irregular_rows()) join_row(shape, whole);
  return fields;
}

}  // namespace

Result<ResultTable> result_table(const PySearchResult& result, size_t batch_rows) {
  const PathSet& paths = result.paths;
  bool string_ids = result.shape.string_ids;
  bool intermediate = result.shape.intermediate_states;
  // With paths present, the paths decide the id kind and whether intermediate states are recorded;
  // the result's shape is used only when there are no paths.
  if (!paths.empty()) {
    string_ids = paths.ids()->strings();
    intermediate = paths.steps() != nullptr;
  }
  // A batch size of 0 is treated as 1, so every window adds at least one row and the loop moves
  // forward.
  if (batch_rows == 0) batch_rows = 1;

  // The state's type is the join of every value of every row: one pass
  // down each column, which reads memory in order.
  Shape state;
  // The state is always a struct. Seeding the slots in slot order keeps their columns, in that
  // order, even when no row has values.
  state.kind = Shape::Kind::Struct;
  for (const std::string& slot : result.shape.slots) state.field(slot);
  std::vector<size_t> state_fields = join_columns(state, paths.states());
  std::vector<size_t> step_fields;
  // Intermediate states join into the same shape, so one state type serves both columns.
  if (intermediate && paths.steps()) step_fields = join_columns(state, *paths.steps());

  TableBuilder table(string_ids, intermediate, std::move(state), std::move(state_fields), std::move(step_fields));
  TW_RETURN_IF_ERROR(table.init());
  const auto offsets = paths.node_offsets();
  for (size_t begin = 0; begin < paths.size();) {
    const size_t end = std::min(paths.size(), begin + batch_rows);
    // node_offsets gives each path's start in the flat node list, so the difference counts the
    // window's node ids. Each path has one edge fewer than nodes. For example, paths of 3 and 2
    // nodes give 5 node ids and 3 edge ids.
    const size_t node_ids = offsets[end] - offsets[begin];
    TW_RETURN_IF_ERROR(table.reserve(end - begin, node_ids, node_ids - (end - begin)));
    size_t i = begin;
    while (i < end) {
      TW_ASSIGN_OR_RETURN(bool fits, table.add(paths, i));
      if (!fits) return fail("cannot build the result table: a state value outside the joined type");
      ++i;
      // The next window starts at i, so rows left over after an early close are not lost.
      if (table.batch_full(batch_rows)) break;  // texts filled the batch early
    }
    TW_RETURN_IF_ERROR(table.flush());
    begin = i;
  }
  // Moves out the schema and every flushed batch.
  return table.take();
}

}  // namespace tarnwick::python
