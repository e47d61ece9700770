/*
 * Checks how Arrow arrays become DSL Values. ColumnReader is tested on every supported scalar
 * type, on sliced and nested columns, and on binding errors. Its literal-comparison fast path is
 * checked against the generic comparison and eval_scalar_op, and scalar reads are checked not to
 * allocate. ipc_list_literal_to_value is tested on Arrow IPC streams given as hex, including
 * truncated, bit-flipped and random bytes. BoundColumn is tested on resolving id, payload and
 * state references against a small Repo that a fixture builds with u64 or string ids.
 */
#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "dsl/arrow_value.h"
#include "dsl/bind.h"
#include "dsl/eval.h"
#include "dsl/ops/scalar.h"
#include "graph/repo.h"
#include "test_tables.h"
#include "allocation_counter.h"

namespace tarnwick::dsl {
namespace {

using testing::batch;

// Parses a JSON literal into an Arrow array of the given type. ValueOrDie aborts on malformed
// JSON, so a bad case fails loudly.
std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

std::shared_ptr<arrow::RecordBatch> one_column(const std::string& name, std::shared_ptr<arrow::Array> array) {
  return batch({name}, {std::move(array)});
}

// Wraps the array as column "c" and binds a reader to it. A binding failure is thrown, which ends
// the test instead of reading through an invalid reader.
ColumnReader bind_one(std::shared_ptr<arrow::Array> array) {
  auto reader = ColumnReader::bind(*one_column("c", std::move(array)), "c");
  if (!reader) throw std::runtime_error(reader.error().to_string());
  return *reader;
}

// Results are compared as text: the value's debug form, or the error message prefixed with "error:
// ". One EXPECT_EQ can then expect either outcome.
std::string render(const Result<Value>& r) { return r ? r->debug() : "error: " + r.error().to_string(); }

// Renders rows [begin, end) separated by single spaces. For example, begin 1 and end 3 give "<row
// 1> <row 2>", and an empty range gives "".
std::string render_rows(const ColumnReader& reader, int64_t begin, int64_t end) {
  std::string out;
  for (int64_t i = begin; i < end; ++i) {
    if (i > begin) out += ' ';
    out += render(reader.value(i));
  }
  return out;
}

std::string render_all(const ColumnReader& reader, int64_t rows) { return render_rows(reader, 0, rows); }

// Turns each pair of hex digits into one byte. The i + 1 bound drops a trailing unpaired digit.
std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The comparison as the generic evaluator defines it, over the cell's Value.
Result<Value> generic_comparison(ScalarOp op, const Value& a, const Value& b) {
  // Eq and NotEq go through eq_value and always return a boolean, even when a side is null. The
  // ordered operators return Null for a null side and pass through compare's error for
  // incomparable kinds. Any operator other than the four listed takes the GtEq branch.
  if (op == ScalarOp::Eq) return Value::boolean(eq_value(a, b));
  if (op == ScalarOp::NotEq) return Value::boolean(!eq_value(a, b));
  if (a.is_null() || b.is_null()) return Value();
  TW_ASSIGN_OR_RETURN(auto c, compare(a, b));
  switch (op) {
    case ScalarOp::Lt: return Value::boolean(c < 0);
    case ScalarOp::LtEq: return Value::boolean(c <= 0);
    case ScalarOp::Gt: return Value::boolean(c > 0);
    default: return Value::boolean(c >= 0);
  }
}

// The six operators that the fast-path comparison is checked against.
constexpr ScalarOp kComparisons[] = {ScalarOp::Eq, ScalarOp::NotEq, ScalarOp::Lt,
                                     ScalarOp::LtEq, ScalarOp::Gt, ScalarOp::GtEq};

// One test column: a label for failure messages, an Arrow type, its cells as JSON, and the
// expected rendering of each cell.
struct ColumnCase {
  const char* label;
  std::shared_ptr<arrow::DataType> type;
  std::string json;
  std::string expected;  // the cells read as values
};

std::vector<ColumnCase> scalar_columns() {
  // Longer than twelve bytes, so in a utf8_view column this string is stored out of line rather
  // than inline in the view.
  const std::string long_a = "a long string beyond twelve bytes";
  // Integer widths widen to I64 or U64 by signedness, and both float widths become F64. Each
  // column mixes a null with edge values such as a type's minimum or maximum, NaN, -0.0,
  // infinities, and a non-ASCII string.
  return {
      {"bool", arrow::boolean(), "[true, false, null, true]", "Bool(true) Bool(false) Null Bool(true)"},
      {"int8", arrow::int8(), "[-128, 127, null, 0]", "I64(-128) I64(127) Null I64(0)"},
      {"int16", arrow::int16(), "[-32768, 1, null]", "I64(-32768) I64(1) Null"},
      {"int32", arrow::int32(), "[-5, 5, null, 2147483647]", "I64(-5) I64(5) Null I64(2147483647)"},
      {"int64", arrow::int64(), "[-9223372036854775808, 9007199254740993, null, -1]",
       "I64(-9223372036854775808) I64(9007199254740993) Null I64(-1)"},
      {"uint8", arrow::uint8(), "[255, 0, null]", "U64(255) U64(0) Null"},
      {"uint16", arrow::uint16(), "[65535, 1, null]", "U64(65535) U64(1) Null"},
      {"uint32", arrow::uint32(), "[4294967295, null, 127]", "U64(4294967295) Null U64(127)"},
      {"uint64", arrow::uint64(), "[18446744073709551615, 0, null, 9007199254740992]",
       "U64(18446744073709551615) U64(0) Null U64(9007199254740992)"},
      {"float32", arrow::float32(), "[1.5, NaN, null, -0.0, Inf]", "F64(1.5) F64(NaN) Null F64(-0.0) F64(inf)"},
      {"float64", arrow::float64(), "[0.1, NaN, null, -Inf, 127.0]", "F64(0.1) F64(NaN) Null F64(-inf) F64(127.0)"},
      {"utf8", arrow::utf8(), "[\"b\", \"\", null, \"\\u00e9\", \"ab\"]",
       "Str(\"b\") Str(\"\") Null Str(\"\xc3\xa9\") Str(\"ab\")"},
      {"large_utf8", arrow::large_utf8(), "[\"a\", null, \"b\"]", "Str(\"a\") Null Str(\"b\")"},
      {"utf8_view", arrow::utf8_view(), "[\"" + long_a + "\", null, \"a\", \"\\u00e9\"]",
       "Str(\"" + long_a + "\") Null Str(\"a\") Str(\"\xc3\xa9\")"},
  };
}

std::vector<Value> literals() {
  // The literals cover every Value kind, including a list and a struct that no scalar cell can
  // equal. They also include numbers at the edge of exact double precision: 2^53 as I64 and F64,
  // 2^53 + 1 as U64, -2^63 + 1, and u64 max. NaN, -0.0 and infinity test float ordering and
  // equality.
  return {Value(),
          Value::boolean(true),
          Value::boolean(false),
          Value::i64(-1),
          Value::i64(0),
          Value::i64(127),
          Value::i64(9007199254740992),
          Value::u64(9007199254740993),
          Value::i64(-9223372036854775807),
          Value::f64(9007199254740992.0),
          Value::u64(std::numeric_limits<uint64_t>::max()),
          Value::f64(NAN),
          Value::f64(-0.0),
          Value::f64(1.5),
          Value::f64(INFINITY),
          Value::str(""),
          Value::str("a"),
          Value::str("b"),
          Value::str("\xc3\xa9"),
          Value::str("a long string beyond twelve bytes"),
          Value::list({Value::i64(1)}),
          Value::structure({{"a", Value::i64(1)}})};
}

TEST(ColumnReaderTest, ReadsEveryScalarType) {
  for (const auto& c : scalar_columns()) {
    auto array = from_json(c.type, c.json);
    auto reader = bind_one(array);
    // Each column is read two ways, through ColumnReader::value and through array_row_to_value.
    // Both renderings must match the same expected text.
    EXPECT_EQ(render_all(reader, array->length()), c.expected) << c.label;
    std::string nested;
    for (int64_t i = 0; i < array->length(); ++i) {
      if (i > 0) nested += ' ';
      nested += render(array_row_to_value(*array, i));
    }
    EXPECT_EQ(nested, c.expected) << c.label;
  }
}

// Sliced columns start inside their buffers: validity bits, boolean bits,
// fixed-width values and string offsets must all honour the offset.
TEST(ColumnReaderTest, ReadsSlicedColumns) {
  for (const auto& c : scalar_columns()) {
    auto full = from_json(c.type, c.json);
    auto whole = bind_one(full);
    // The expected text comes from the unsliced reader's rows 1 through the end. The sliced reader
    // must show the same cells, starting from its own row 0.
    std::string expected = render_rows(whole, 1, full->length());
    auto array = full->Slice(1);
    auto reader = bind_one(array);
    EXPECT_EQ(render_all(reader, array->length()), expected) << c.label;
  }
}

// For each column, slice offset, row, literal, operator and operand order, the fast comparison
// must render the same as generic_comparison and eval_scalar_op on the cell's Value. This includes
// errors and Null results.
TEST(ColumnReaderTest, LiteralComparisonAgreesWithGenericPath) {
  auto lits = literals();
  for (const auto& c : scalar_columns()) {
    for (int64_t slice : {0, 1}) {
      auto array = from_json(c.type, c.json)->Slice(slice);
      auto reader = bind_one(array);
      for (int64_t row = 0; row < array->length(); ++row) {
        auto cell = reader.value(row);
        ASSERT_TRUE(cell);
        for (const auto& lit : lits) {
          for (ScalarOp op : kComparisons) {
            for (bool reversed : {false, true}) {
              auto fast = reader.eval_scalar_literal(row, op, lit, reversed);
              // An empty optional would mean the fast path declined the case. Scalar columns must
              // always be handled.
              ASSERT_TRUE(fast.has_value()) << c.label;
              // With reversed set, the literal is the left operand, so Lt means literal < cell.
              const Value args[2] = {reversed ? lit : *cell, reversed ? *cell : lit};
              const auto where = ::testing::Message() << c.label << " row " << row << " op " << static_cast<int>(op)
                                                      << " literal " << lit.debug() << (reversed ? " reversed" : "");
              EXPECT_EQ(render(*fast), render(generic_comparison(op, args[0], args[1]))) << where;
              EXPECT_EQ(render(*fast), render(eval_scalar_op(op, args))) << where;
            }
          }
        }
      }
    }
  }
}

TEST(ColumnReaderTest, LiteralComparisonExamples) {
  auto ints = bind_one(from_json(arrow::int32(), "[null, 3]"));
  // A null cell under an ordered operator gives Null, while Eq between a null cell and a null
  // literal gives true.
  EXPECT_EQ(render(*ints.eval_scalar_literal(0, ScalarOp::Lt, Value::i64(5), false)), "Null");
  EXPECT_EQ(render(*ints.eval_scalar_literal(0, ScalarOp::Eq, Value(), false)), "Bool(true)");
  // Ordering an integer against a string is an error, yet Eq between them is simply false.
  EXPECT_EQ(render(*ints.eval_scalar_literal(1, ScalarOp::Lt, Value::str("x"), false)),
            "error: cannot compare values");
  EXPECT_EQ(render(*ints.eval_scalar_literal(1, ScalarOp::Eq, Value::str("x"), false)), "Bool(false)");
  auto strs = bind_one(from_json(arrow::utf8(), "[\"b\"]"));
  EXPECT_EQ(render(*strs.eval_scalar_literal(0, ScalarOp::Gt, Value::str("a"), false)), "Bool(true)");
  // Reversed, the comparison becomes "a" > "b", which is false.
  EXPECT_EQ(render(*strs.eval_scalar_literal(0, ScalarOp::Gt, Value::str("a"), true)), "Bool(false)");
}

TEST(ColumnReaderTest, NestedColumnsAreLeftToTheGenericPath) {
  auto list = bind_one(from_json(arrow::list(arrow::int64()), "[[1]]"));
  auto large = bind_one(from_json(arrow::large_list(arrow::int64()), "[[1]]"));
  auto st = bind_one(from_json(arrow::struct_({arrow::field("a", arrow::int64())}), "[{\"a\": 1}]"));
  for (const auto* reader : {&list, &large, &st}) {
    // For list, large_list and struct columns the fast path returns an empty optional, leaving
    // such cells to the generic evaluator.
    EXPECT_FALSE(reader->eval_scalar_literal(0, ScalarOp::Eq, Value::i64(1), false).has_value());
  }
}

TEST(ColumnReaderTest, ScalarReadsDoNotAllocate) {
  // Readers and literal Values are all built before the baseline count is taken. Only the reads
  // and comparisons inside the loop are measured.
  std::vector<ColumnReader> readers;
  std::vector<int64_t> lengths;
  for (const auto& c : scalar_columns()) {
    auto array = from_json(c.type, c.json);
    readers.push_back(bind_one(array));
    lengths.push_back(array->length());
  }
  const Value number = Value::i64(1), flag = Value::boolean(true);
  const Value text = Value::str("a long string beyond twelve bytes");
  uint64_t trues = 0;
  const uint64_t before = testing::allocation_count();
  for (size_t k = 0; k < readers.size(); ++k) {
    const auto& r = readers[k];
    // Depends on the Type enum ordering every text type at or after Utf8. value() is called only
    // for non-text columns, while text columns go through the comparison path alone.
    const bool is_text = r.type() >= ColumnReader::Type::Utf8;
    for (int64_t row = 0; row < lengths[k]; ++row) {
      if (!is_text) {
        auto v = r.value(row);
        trues += v && !v->is_null();
      }
      // The number, long-string and boolean literals are compared against every column, so most
      // pairings are cross-kind equality checks.
      for (const Value* lit : {&number, &text, &flag}) {
        for (ScalarOp op : {ScalarOp::Eq, ScalarOp::NotEq}) {
          auto fast = r.eval_scalar_literal(row, op, *lit, false);
          // trues counts successful reads and true comparisons, so the results are used. The final
          // EXPECT_GT requires at least one such hit.
          trues += fast && *fast && (*fast)->is_bool() && (*fast)->as_bool();
        }
      }
    }
  }
  EXPECT_EQ(testing::allocation_count(), before);
  EXPECT_GT(trues, 0u);
}

TEST(ColumnReaderTest, BindErrors) {
  // Float16, timestamp and binary columns exist in the batch but have no DSL type. The quote in
  // the last name checks that names are escaped in the error message.
  auto table = batch({"h", "t", "q\"uote"},
                     {from_json(arrow::float16(), "[1.0]"),
                      from_json(arrow::timestamp(arrow::TimeUnit::MILLI), "[1]"),
                      from_json(arrow::binary(), "[\"x\"]")});
  EXPECT_EQ(ColumnReader::bind(*table, "nope").error().to_string(), "column \"nope\" is missing");
  EXPECT_EQ(ColumnReader::bind(*table, "h").error().to_string(), "unsupported DSL column type for \"h\": Float16");
  EXPECT_EQ(ColumnReader::bind(*table, "t").error().to_string(),
            "unsupported DSL column type for \"t\": timestamp[ms]");
  EXPECT_EQ(ColumnReader::bind(*table, "q\"uote").error().to_string(),
            "unsupported DSL column type for \"q\\\"uote\": Binary");
}

// A list of structs whose field a is a large list of int64 and whose field b is a string view, so
// one column mixes three nesting levels and two list offset widths.
const auto kListStructList = arrow::list(arrow::struct_(
    {arrow::field("a", arrow::large_list(arrow::int64())), arrow::field("b", arrow::utf8_view())}));

TEST(ArrowValueTest, NestedListStructListConverts) {
  // Row 0 is a list holding a struct, a null element and an all-null struct. Row 1 is null, row 2
  // is an empty list, and row 3 is a list holding a struct with an empty inner list.
  auto array = from_json(kListStructList, R"([[{"a": [1, null], "b": "x"}, null, {"a": null, "b": null}],
                                              null, [], [{"a": [], "b": "y"}]])");
  const std::string row0 =
      "List([Struct([(\"a\", List([I64(1), Null])), (\"b\", Str(\"x\"))]), Null, "
      "Struct([(\"a\", Null), (\"b\", Null)])])";
  const std::string row3 = "List([Struct([(\"a\", List([])), (\"b\", Str(\"y\"))])])";
  EXPECT_EQ(render_all(bind_one(array), 4), row0 + " Null List([]) " + row3);
  // Slicing at 2 leaves the empty list and the last row. Offsets must be honoured at each nesting
  // level.
  EXPECT_EQ(render_all(bind_one(array->Slice(2)), 2), "List([]) " + row3);
  // array_to_values converts every row of the one-row slice, giving exactly row 3.
  auto all = array_to_values(*array->Slice(3));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].debug(), row3);
  // a struct column: fields in schema order, a null row is Null
  auto st = from_json(arrow::struct_({arrow::field("z", arrow::int8()), arrow::field("a", arrow::boolean())}),
                      R"([{"z": 1, "a": true}, null])");
  // Fields come out in schema order, z before a, not sorted by name.
  EXPECT_EQ(render_all(bind_one(st), 2), "Struct([(\"z\", I64(1)), (\"a\", Bool(true))]) Null");
  EXPECT_EQ(render(struct_row_to_value(static_cast<const arrow::StructArray&>(*st), 0)),
            "Struct([(\"z\", I64(1)), (\"a\", Bool(true))])");
}

TEST(ArrowValueTest, UnsupportedNestedTypesFailOnRead) {
  // The column type is a list, so binding succeeds; the element type is not.
  auto halves = from_json(arrow::list(arrow::float16()), "[[1.0], null]");
  auto reader = bind_one(halves);
  // The unsupported element type is reported only when a non-null row is converted. The null row 1
  // still reads as Null.
  EXPECT_EQ(render(reader.value(0)), "error: unsupported list/struct value type: Float16");
  EXPECT_EQ(render(reader.value(1)), "Null");
  // Null-typed elements (Polars writes [None] that way) read as Null; a
  // Null-typed payload column is still refused when bound.
  auto nulls = std::make_shared<arrow::NullArray>(2);
  // A NullArray converts cell by cell to Null, and array_to_values yields one Value per row.
  EXPECT_EQ(render(array_row_to_value(*nulls, 0)), "Null");
  EXPECT_EQ(array_to_values(*nulls)->size(), 2u);
  auto table = arrow::RecordBatch::Make(arrow::schema({arrow::field("n", arrow::null())}), 2, {nulls});
  EXPECT_EQ(ColumnReader::bind(*table, "n").error().to_string(), "unsupported DSL column type for \"n\": Null");
}

// pl.lit([1, 2]).meta.serialize(format="json"), the "List" bytes.
constexpr std::string_view kPolarsIntList =
    "ffffffffb800000004000000f2ffffff140000000400010000000a000b0008000a000400f2ffffff480000001000000000000a000c000000"
    "040008000100000004000000f4ffffff180000000c00000008000c0004000800030000005b305d00090000005f504c5f464c414753000000"
    "0100000004000000ecffffff3800000020000000180000000102000010001200040010001100080000000c0000000000f4ffffff40000000"
    "010000000800090004000800000000000000000000000000ffffffff8000000004000000ecffffff40000000000000001400000004000300"
    "0c001300100012000c000400eaffffff02000000000000003c0000001000000000000a00140004000c001000020000000000000000000000"
    "0000000000000000000000000000000010000000000000000000000001000000020000000000000000000000000000000100000000000000"
    "0200000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "ffffffff00000000";

// pl.lit([{"a": [1, None], "b": "x"}, None]): a Struct<LargeList, Utf8View> column.
constexpr std::string_view kPolarsStructList =
    "ffffffff3801000004000000f2ffffff140000000400010000000a000b0008000a000400f2ffffff4c0000001000000000000a000c000000"
    "040008000100000004000000f4ffffff1c0000000c00000008000c0004000800040000005b31365d00000000090000005f504c5f464c4147"
    "5300000001000000040000008cffffffb8000000ac00000008000000010d0000020000002c00000004000000acffffff1800000010000000"
    "08000000011800000000000080ffffff0100000062000000d0ffffff640000005c00000008000000011500000100000004000000ecffffff"
    "3800000020000000180000000102000010001200040010001100080000000c0000000000f4ffffff40000000010000000800090004000800"
    "040000006974656d00000000f0ffffff0100000061000000fcffffff040004000000000000000000ffffffff1801000004000000ecffffff"
    "c00100000000000014000000040003000c001300100012000c000400e6ffffff0200000000000000a4000000280000001400000000000e00"
    "180004000c001000000014000100000000000000000000000000000007000000000000000000000001000000000000004000000000000000"
    "010000000000000080000000000000001800000000000000c000000000000000010000000000000000010000000000001000000000000000"
    "4001000000000000010000000000000080010000000000002000000000000000000000000400000002000000000000000100000000000000"
    "0200000000000000010000000000000002000000000000000100000000000000020000000000000001000000000000000100000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000002000000000000000200000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000001000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000100000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000fd0000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000001000000780000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000ffffffff00000000";

// pyarrow: a stream whose batch has the two Int64 columns a=[1], b=[2].
constexpr std::string_view kTwoColumns =
    "ffffffffa80000001000000000000a000c000600050008000a000000000104000c0000000800080000000400080000000400000002000000"
    "4400000004000000d4ffffff00000102100000001400000004000000000000000100000062000000c4ffffff000000014000000010001400"
    "0800060007000c00000010001000000000000102100000001c0000000400000000000000010000006100000008000c000800070008000000"
    "0000000140000000ffffffffb800000014000000000000000c0016000600050008000c000c00000000030400180000001000000000000000"
    "00000a0018000c00040008000a0000005c000000100000000100000000000000000000000400000000000000000000000000000000000000"
    "0000000000000000080000000000000008000000000000000000000000000000080000000000000008000000000000000000000002000000"
    "010000000000000000000000000000000100000000000000000000000000000001000000000000000200000000000000ffffffff00000000";

// Polars 1.44.2: pl.lit([None, None]), a column of Arrow type Null.
constexpr std::string_view kPolarsNullList =
    "ffffffffa800000004000000f2ffffff140000000400010000000a000b0008000a000400f2ffffff480000001000000000000a000c000000"
    "040008000100000004000000f4ffffff180000000c00000008000c0004000800030000005b305d00090000005f504c5f464c414753000000"
    "0100000004000000ecffffff2c00000020000000180000000101000010001200040010001100080000000c0000000000fcffffff04000400"
    "0000000000000000ffffffff5800000004000000f2ffffff140000000400030000000a000b0008000a000400eaffffff0200000000000000"
    "1c0000001000000000000a00140004000c00100000000000000000000100000002000000000000000200000000000000ffffffff00000000";

// pyarrow: the schema of one Int64 column and no batch.
constexpr std::string_view kSchemaOnly =
    "ffffffff780000001000000000000a000c000600050008000a000000000104000c0000000800080000000400080000000400000001000000"
    "14000000100014000800060007000c00000010001000000000000102100000001c0000000400000000000000010000006100000008000c00"
    "08000700080000000000000140000000ffffffff00000000";

TEST(IpcListLiteralTest, DecodesPolarsLiterals) {
  auto ints = unhex(kPolarsIntList);
  // Each stream's single column decodes into one List Value holding that column's rows in order.
  EXPECT_EQ(render(ipc_list_literal_to_value(ints)), "List([I64(1), I64(2)])");
  auto structs = unhex(kPolarsStructList);
  EXPECT_EQ(render(ipc_list_literal_to_value(structs)),
            "List([Struct([(\"a\", List([I64(1), Null])), (\"b\", Str(\"x\"))]), Null])");
  auto nulls = unhex(kPolarsNullList);
  EXPECT_EQ(render(ipc_list_literal_to_value(nulls)), "List([Null, Null])");
}

TEST(IpcListLiteralTest, RejectsMalformedStreams) {
  // A stream with two columns is refused with the column count, and a schema with no batch is
  // reported as empty.
  EXPECT_EQ(render(ipc_list_literal_to_value(unhex(kTwoColumns))),
            "error: Polars Arrow IPC list literal expected one column, got 2 columns");
  EXPECT_EQ(render(ipc_list_literal_to_value(unhex(kSchemaOnly))), "error: Polars Arrow IPC list literal is empty");
  // With no bytes at all the error carries only the literal-level context. The batch-level context
  // seen below does not appear.
  auto empty = ipc_list_literal_to_value({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().context(), std::vector<std::string>{"invalid Polars Arrow IPC list literal"});
  auto schema_only = unhex(kSchemaOnly);
  // Drops the final 8 bytes of the schema-only stream and appends ten other bytes. The schema
  // still reads, but the next step fails with the batch context.
  std::vector<uint8_t> garbage_batch(schema_only.begin(), schema_only.end() - 8);
  for (uint8_t b : {0xff, 0xff, 0xff, 0xff, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02}) garbage_batch.push_back(b);
  auto bad = ipc_list_literal_to_value(garbage_batch);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().context(), std::vector<std::string>{"invalid Polars Arrow IPC list literal batch"});
}

// Literal bytes come from outside: every truncation, every corrupted byte
// and random noise must end in an error or a list, never a crash.
TEST(IpcListLiteralTest, HostileBytesNeverCrash) {
  for (auto hex : {kPolarsIntList, kPolarsStructList}) {
    const auto good = unhex(hex);
    const auto expected = render(ipc_list_literal_to_value(good));
    // Every prefix is tried, from zero bytes up to one byte short of the full stream.
    for (size_t n = 0; n < good.size(); ++n) {
      std::span<const uint8_t> prefix(good.data(), n);
      auto r = ipc_list_literal_to_value(prefix);
      // Everything before the end-of-stream marker is needed.
      if (n < good.size() - 8) {
        EXPECT_FALSE(r) << "prefix " << n;
      } else if (r) {
        EXPECT_EQ(render(r), expected);
      }
    }
    for (size_t i = 0; i < good.size(); ++i) {
      // Each byte is flipped in its low bit, its high bit and all bits. The result only has to be
      // an error or a List; its contents are not checked.
      for (uint8_t mask : {0x01, 0x80, 0xff}) {
        auto bytes = good;
        bytes[i] ^= mask;
        auto r = ipc_list_literal_to_value(bytes);
        EXPECT_TRUE(!r || r->is_list()) << "byte " << i;
      }
    }
  }
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    // Random lengths from 0 to 511 bytes. The fixed seed makes every trial reproducible.
    std::vector<uint8_t> bytes(rng() % 512);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    // On even trials the first four bytes become 0xff, the same opening as each stream above.
    if (trial % 2 == 0 && bytes.size() >= 4) bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0xff;
    auto r = ipc_list_literal_to_value(bytes);
    EXPECT_TRUE(!r || r->is_list());
  }
}

// A graph of three nodes and two edges with payloads on both sides.
struct GraphFixture {
  Repo repo;
  // State slot 0 holds I64(1) and slot 1 a one-string list. state_names names them in slot order.
  std::vector<StateValue> state{StateValue(Value::i64(1)), StateValue(Value::list({Value::str("s")}))};
  const std::vector<std::string> state_names{"a", "b"};

  // Builds the same graph with either string or u64 ids: nodes x/10, y/20 and z/30, and edges e0/7
  // (x to y) and e1/8 (y to z). The node payload w is null in row 2, and cost is 0.5 and 1.5 by
  // edge row.
  static Repo build(bool string_ids) {
    std::shared_ptr<arrow::Array> node_ids, edge_ids, src, dst;
    if (string_ids) {
      node_ids = testing::str_array({"x", "y", "z"});
      edge_ids = testing::str_array({"e0", "e1"});
      src = testing::str_array({"x", "y"});
      dst = testing::str_array({"y", "z"});
    } else {
      node_ids = testing::u64_array({10, 20, 30});
      edge_ids = testing::u64_array({7, 8});
      src = testing::u64_array({10, 20});
      dst = testing::u64_array({20, 30});
    }
    auto nodes = batch({"id", "w", "type"}, {node_ids, from_json(arrow::int64(), "[100, 200, null]"),
                                              testing::str_array({"p", "q", "r"})});
    auto edges = batch({"id", "src", "dest", "cost"},
                       {edge_ids, src, dst, from_json(arrow::float64(), "[0.5, 1.5]")});
    // value() assumes the tables form a valid Repo. Any failure ends the test here.
    return Repo::from_tables(nodes, edges).value();
  }

  explicit GraphFixture(bool string_ids) : repo(build(string_ids)) {}

  // Builds an evaluation context for a source node, destination node and edge row, pointing at
  // this repo's identity and carrying the fixture's state.
  EvalCtx ctx(NodeIndex s, NodeIndex d, EdgeRow e) const {
    EvalCtx c;
    c.identity = &repo.identity();
    c.state = state;
    c.src = s;
    c.dst = d;
    c.edge = e;
    return c;
  }

  Result<BoundColumn> bind(ColumnRef::Kind kind, std::string field) const {
    return BoundColumn::bind(ColumnRef{kind, std::move(field)}, repo, state_names);
  }
  // Binds and reads in one step. Binding failures get their own prefix so they cannot be mistaken
  // for read errors.
  std::string read(ColumnRef::Kind kind, std::string field, const EvalCtx& c) const {
    auto b = bind(kind, std::move(field));
    if (!b) return "bind error: " + b.error().to_string();
    return render(b->value(c));
  }
};

TEST(BoundColumnTest, BindsNamesToKinds) {
  GraphFixture g(false);
  using R = ColumnRef::Kind;
  using K = BoundColumn::Kind;
  struct Case {
    R ref;
    const char* field;
    K kind;
  };
  // Bare id references bind straight to id kinds. On Src, Dest and Edge, the field "id", and the
  // edge fields "src" and "dest", also resolve to id kinds rather than payload columns. Unknown or
  // empty state names bind as MissingState instead of failing.
  for (auto [ref, field, kind] : std::vector<Case>{{R::SrcId, "", K::SrcId},
                                                   {R::DestId, "", K::DestId},
                                                   {R::EdgeId, "", K::EdgeId},
                                                   {R::Src, "id", K::SrcId},
                                                   {R::Dest, "id", K::DestId},
                                                   {R::Edge, "id", K::EdgeId},
                                                   {R::Edge, "src", K::SrcId},
                                                   {R::Edge, "dest", K::DestId},
                                                   {R::Src, "w", K::SrcColumn},
                                                   {R::Dest, "type", K::DestColumn},
                                                   {R::Edge, "cost", K::EdgeColumn},
                                                   {R::State, "b", K::StateSlot},
                                                   {R::State, "ab", K::MissingState},
                                                   {R::State, "", K::MissingState}}) {
    auto b = g.bind(ref, field);
    ASSERT_TRUE(b) << field << ": " << b.error().to_string();
    EXPECT_EQ(b->kind(), kind) << field;
  }
  // Slot numbers follow the position of the name in state_names.
  EXPECT_EQ(g.bind(R::State, "b")->slot(), 1u);
  // payload columns live on their own table only
  EXPECT_EQ(g.bind(R::Edge, "w").error().to_string(), "column \"w\" is missing");
  EXPECT_EQ(g.bind(R::Src, "cost").error().to_string(), "column \"cost\" is missing");
  EXPECT_EQ(g.bind(R::Dest, "src").error().to_string(), "column \"src\" is missing");
}

TEST(BoundColumnTest, StateNamesAreSearchedByBytes) {
  GraphFixture g(false);
  // These names differ only by case, a dot, a suffix or a multibyte character, and each must find
  // its own slot. The empty name is a real slot in this list, unlike the fixture's.
  const std::vector<std::string> names{"", "B", "a", "a.b", "ab", "\xc3\xa9"};
  for (size_t i = 0; i < names.size(); ++i) {
    auto b = BoundColumn::bind(ColumnRef{ColumnRef::Kind::State, names[i]}, g.repo, names);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->kind(), BoundColumn::Kind::StateSlot) << names[i];
    EXPECT_EQ(b->slot(), i);
  }
}

TEST(BoundColumnTest, ReadsIdsPayloadsAndState) {
  using R = ColumnRef::Kind;
  for (bool string_ids : {false, true}) {
    GraphFixture g(string_ids);
    // Source 1, dest 2 and edge 1 select node y/20, node z/30 and edge e1/8.
    auto c = g.ctx(1, 2, 1);
    EXPECT_EQ(g.read(R::SrcId, "", c), string_ids ? "Str(\"y\")" : "U64(20)");
    EXPECT_EQ(g.read(R::Edge, "dest", c), string_ids ? "Str(\"z\")" : "U64(30)");
    EXPECT_EQ(g.read(R::Edge, "id", c), string_ids ? "Str(\"e1\")" : "U64(8)");
    EXPECT_EQ(g.read(R::Src, "w", c), "I64(200)");
    // Row 2 of w is null, so the dest payload reads Null rather than an error.
    EXPECT_EQ(g.read(R::Dest, "w", c), "Null");
    EXPECT_EQ(g.read(R::Dest, "type", c), "Str(\"r\")");
    EXPECT_EQ(g.read(R::Edge, "cost", c), "F64(1.5)");
    EXPECT_EQ(g.read(R::State, "a", c), "I64(1)");
    EXPECT_EQ(g.read(R::State, "b", c), "List([Str(\"s\")])");
    // An unbound state name binds as MissingState and reads Null.
    EXPECT_EQ(g.read(R::State, "zz", c), "Null");
    auto src = g.bind(R::Src, "w"), dst = g.bind(R::Dest, "w"), edge = g.bind(R::Edge, "cost");
    // row() gives the table row a bound column reads for a context: the source node for Src, the
    // dest node for Dest, and the edge row for Edge.
    EXPECT_EQ(src->row(c), 1);
    EXPECT_EQ(dst->row(c), 2);
    EXPECT_EQ(edge->row(g.ctx(0, 2, 0)), 0);
  }
}

TEST(BoundColumnTest, DenseIdsAreRowNumbers) {
  auto nodes = batch({"id"}, {testing::u64_array({0, 1})});
  auto edges = testing::dense_edges({{1, 0}});
  auto repo = Repo::from_tables(nodes, edges).value();
  ASSERT_TRUE(repo.identity().is_dense());
  EvalCtx c{&repo.identity(), {}, nullptr, 1, 0, 0, {}};
  // With a dense identity, ids are the row indices themselves. The context's source 1, dest 0 and
  // edge 0 read back as U64 of those indices.
  auto read = [&](ColumnRef::Kind k) { return render(BoundColumn::bind(ColumnRef{k, ""}, repo, {})->value(c)); };
  EXPECT_EQ(read(ColumnRef::Kind::SrcId), "U64(1)");
  EXPECT_EQ(read(ColumnRef::Kind::DestId), "U64(0)");
  EXPECT_EQ(read(ColumnRef::Kind::EdgeId), "U64(0)");
}

TEST(BoundColumnTest, IdsOutsideTheIdentityFail) {
  using R = ColumnRef::Kind;
  for (bool string_ids : {false, true}) {
    GraphFixture g(string_ids);
    // Index 3 is past the three nodes and edge index 2 is past the two edges. Each id lookup fails
    // with a message naming its side.
    EXPECT_EQ(g.read(R::SrcId, "", g.ctx(3, 0, 0)), "error: missing src id");
    EXPECT_EQ(g.read(R::DestId, "", g.ctx(0, 3, 0)), "error: missing dest id");
    EXPECT_EQ(g.read(R::EdgeId, "", g.ctx(0, 0, 2)), "error: missing edge id");
  }
}

}  // namespace
}  // namespace tarnwick::dsl
