// Real Polars expressions (serialized by the pinned Polars into
// tests/data/polars_exprs.json by tests/python/polars_exprs.py) parsed,
// bound against a one-edge graph and evaluated. Each entry carries its own
// payload columns, state and hand-written expected result.

#include <arrow/json/from_string.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dsl/bind.h"
#include "dsl/eval.h"
#include "dsl/polars_json.h"
#include "graph/repo.h"
#include "test_tables.h"

namespace tarnwick::dsl {
namespace {

using nlohmann::json;

// One fixture entry: its name, which becomes the test name, and the whole JSON object, which the
// test body reads for payloads, state and the expected outcome.
struct Case {
  std::string name;
  json entry;
};

// gtest's printing hook for the parameter; printing only the name keeps failure output from
// dumping the whole JSON entry.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The fixture is read once; a missing or broken file shows up as a failure
// of FixtureLoads, not as an empty, silently passing suite.
struct Fixture {
  std::vector<Case> cases;
  std::string error;
};

// The function-local static is built once, on first call, and that call already happens when
// INSTANTIATE_TEST_SUITE_P registers the cases. On any error it returns no cases and a non-empty
// error instead of throwing.
const Fixture& fixture() {
  static const Fixture loaded = [] {
    Fixture f;
    std::ifstream in(TW_POLARS_FIXTURE);
    if (!in) {
      f.error = "cannot open " TW_POLARS_FIXTURE;
      return f;
    }
    // With exceptions off, a syntax error yields a discarded value rather than a throw, which is
    // checked on the next line.
    auto doc = json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.contains("entries")) {
      f.error = "malformed fixture " TW_POLARS_FIXTURE;
      return f;
    }
    // Each entry must have a string "name"; the entry is kept whole, so every other field is only
    // read inside the test.
    for (const auto& entry : doc["entries"]) f.cases.push_back({entry["name"].get<std::string>(), entry});
    return f;
  }();
  return loaded;
}

// --- Arrow types written as bool, int64, utf8, list<T>, struct<a:T,b:T>, ...

std::vector<std::string> split_top_level(std::string_view text) {
  // Splits at commas outside angle brackets, so "a:int64,b:struct<c:int8,d:utf8>" gives "a:int64"
  // and "b:struct<c:int8,d:utf8>".
  std::vector<std::string> parts;
  // Depth counts open '<' not yet closed; only a comma at depth 0 separates parts, and the
  // brackets themselves stay in the text.
  int depth = 0;
  std::string current;
  for (char ch : text) {
    if (ch == '<') ++depth;
    if (ch == '>') --depth;
    if (ch == ',' && depth == 0) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(ch);
    }
  }
  // An empty trailing part is dropped, so empty input gives no parts at all.
  if (!current.empty()) parts.push_back(current);
  return parts;
}

std::shared_ptr<arrow::DataType> parse_type(std::string_view text) {
  // std::less<> lets find take the string_view directly, without building a std::string key.
  static const std::map<std::string, std::shared_ptr<arrow::DataType>, std::less<>> scalars = {
      {"bool", arrow::boolean()},   {"int8", arrow::int8()},       {"int16", arrow::int16()},
      {"int32", arrow::int32()},    {"int64", arrow::int64()},     {"uint8", arrow::uint8()},
      {"uint16", arrow::uint16()},  {"uint32", arrow::uint32()},   {"uint64", arrow::uint64()},
      {"float32", arrow::float32()}, {"float64", arrow::float64()}, {"utf8", arrow::utf8()},
      {"large_utf8", arrow::large_utf8()}};
  if (auto it = scalars.find(text); it != scalars.end()) return it->second;
  // Strips the prefix and the final character, which is taken to be the closing '>': for
  // "list<int8>" the prefix has 5 characters, so substr(5, 10 - 5 - 1) gives "int8".
  auto inner = [&](std::string_view prefix) { return text.substr(prefix.size(), text.size() - prefix.size() - 1); };
  // Recursion handles nesting, e.g. "list<struct<a:int64>>" becomes a list of a one-field struct.
  if (text.starts_with("list<")) return arrow::list(parse_type(inner("list<")));
  if (text.starts_with("large_list<")) return arrow::large_list(parse_type(inner("large_list<")));
  if (text.starts_with("struct<")) {
    arrow::FieldVector fields;
    for (const auto& part : split_top_level(inner("struct<"))) {
      // Splits at the first colon only, so a field whose type is itself a struct keeps its inner
      // colons for the recursive call.
      auto colon = part.find(':');
      fields.push_back(arrow::field(part.substr(0, colon), parse_type(part.substr(colon + 1))));
    }
    return arrow::struct_(fields);
  }
  // A nonfatal failure lets the test go on and report, and the null type it returns makes the
  // caller's array build fail too.
  ADD_FAILURE() << "unknown column type in fixture: " << text;
  return arrow::null();
}

// A column of `rows` cells; a fixture mistake fails the test instead of
// building a table whose columns disagree in length.
std::shared_ptr<arrow::Array> column_array(const json& spec, const json& values, int64_t rows) {
  auto type = parse_type(spec["type"].get<std::string>());
  // The values are dumped back to JSON text and parsed by Arrow against the parsed type, so nulls
  // and nested values follow Arrow's JSON reading.
  auto array = arrow::json::ArrayFromJSONString(type, values.dump());
  // The length has to match the table: 2 for node columns and 1 for the edge column.
  if (array.ok() && (*array)->length() == rows) return *array;
  ADD_FAILURE() << "bad fixture column " << spec.dump() << ": "
                << (array.ok() ? "wrong number of values" : array.status().ToString());
  // A null-typed column of the right length still lets the table be built, so the recorded failure
  // is what gets reported.
  return arrow::MakeArrayOfNull(arrow::null(), rows).ValueOrDie();
}

// --- Typed values: {"kind": "U64", "value": 5}, lists and structs nested.

Value typed_value(const json& v) {
  const auto kind = v["kind"].get<std::string>();
  // Null is checked before "value" is read, so a Null entry needs no value field.
  if (kind == "Null") return Value::null();
  const json& x = v["value"];
  if (kind == "Bool") return Value::boolean(x.get<bool>());
  if (kind == "I64") return Value::i64(x.get<int64_t>());
  if (kind == "U64") return Value::u64(x.get<uint64_t>());
  if (kind == "F64") {
    // JSON has no NaN or infinity, so these arrive as strings; any string other than "NaN" or
    // "inf" becomes negative infinity.
    if (x.is_string()) {
      auto s = x.get<std::string>();
      return Value::f64(s == "NaN" ? NAN : s == "inf" ? INFINITY : -INFINITY);
    }
    return Value::f64(x.get<double>());
  }
  if (kind == "Str") return Value::str(x.get<std::string>());
  if (kind == "List") {
    ValueList items;
    for (const auto& item : x) items.push_back(typed_value(item));
    return Value::list(std::move(items));
  }
  if (kind == "Struct") {
    FieldList fields;
    // Struct fields come as [name, value] pairs and keep their order, which same_value compares.
    for (const auto& f : x) fields.push_back({f[0].get<std::string>(), typed_value(f[1])});
    return Value::structure(std::move(fields));
  }
  ADD_FAILURE() << "unknown value kind in fixture: " << kind;
  return Value::null();
}

// Same kind at every level, equal values, struct fields in the same order;
// NaN matches NaN so that a NaN result can be expected.
bool same_value(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::F64:
      // With ==, 0.0 and -0.0 count as equal here, unlike NaN, which needs the explicit check.
      return (std::isnan(a.as_f64()) && std::isnan(b.as_f64())) || a.as_f64() == b.as_f64();
    case Value::Kind::List: {
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same_value(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::Struct: {
      const auto& x = a.as_struct();
      const auto& y = b.as_struct();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].name != y[i].name || !same_value(x[i].value, y[i].value)) return false;
      }
      return true;
    }
    default:
      // Every other kind, scalars and strings included, is compared by the library's eq_value.
      return eq_value(a, b);
  }
}

// Nodes 10 and 20, one edge 7 from 10 to 20, with the entry's payloads.
Result<Repo> context_graph(const json& context) {
  // Node 10 is index 0 and node 20 is index 1; each node payload spec lists two values, one per
  // node.
  std::vector<std::string> node_names{"id"};
  std::vector<std::shared_ptr<arrow::Array>> node_columns{testing::u64_array({10, 20})};
  for (const auto& [name, spec] : context["nodes"].items()) {
    node_names.push_back(name);
    node_columns.push_back(column_array(spec, spec["values"], 2));
  }
  std::vector<std::string> edge_names{"id", "src", "dest"};
  std::vector<std::shared_ptr<arrow::Array>> edge_columns{testing::u64_array({7}), testing::u64_array({10}),
                                                          testing::u64_array({20})};
  for (const auto& [name, spec] : context["edge"].items()) {
    edge_names.push_back(name);
    // An edge payload spec has a single "value", wrapped into a one-element array to match the
    // single edge.
    edge_columns.push_back(column_array(spec, json::array({spec["value"]}), 1));
  }
  return Repo::from_tables(testing::batch(node_names, node_columns), testing::batch(edge_names, edge_columns));
}

class PolarsExprTest : public ::testing::TestWithParam<Case> {};

TEST_P(PolarsExprTest, EvaluatesAsExpected) {
  const json& entry = GetParam().entry;
  const json& expect = entry["expect"];
  // Both traces are attached to every failure below, so a failing case shows its Polars JSON and
  // note.
  SCOPED_TRACE(entry["json"].get<std::string>());
  SCOPED_TRACE(entry.contains("note") ? "note: " + entry["note"].get<std::string>() : std::string());

  auto parsed = parse_polars_json(entry["json"].get<std::string>());
  // An entry with stage "parse" expects the parser to reject it, with exactly the given error
  // text; nothing is bound or evaluated.
  if (expect.value("stage", "") == "parse") {
    ASSERT_FALSE(parsed) << "expected the parser to reject it";
    EXPECT_EQ(parsed.error().to_string(), expect["error"].get<std::string>());
    return;
  }
  ASSERT_TRUE(parsed) << "parse failed: " << parsed.error().to_string();

  auto repo = context_graph(entry["context"]);
  ASSERT_TRUE(repo) << repo.error().to_string();

  std::map<std::string, Value> slots;  // sorted by name, as a kernel lays them out
  // Any state value is converted from its typed JSON form; the map orders names, so slot i below
  // is the i-th name alphabetically.
  for (const auto& [name, value] : entry["context"]["state"].items()) slots[name] = typed_value(value);
  std::vector<std::string> names;
  std::vector<StateValue> state;
  for (const auto& [name, value] : slots) {
    names.push_back(name);
    state.emplace_back(value);
  }

  // Each column reference in the parsed tree is replaced by a column bound against the graph, with
  // state references resolved to their index in names.
  auto bound = std::move(*parsed).try_map_column(
      [&](ColumnRef&& column) { return BoundColumn::bind(column, *repo, names); });
  ASSERT_TRUE(bound) << "bind failed: " << bound.error().to_string();

  // Evaluates on the only edge: source index 0 (node 10), destination index 1 (node 20), edge row
  // 0 (edge 7), with no typed scalars.
  EvalCtx ctx{&repo->identity(), state, nullptr, 0, 1, 0, {}};
  auto result = eval(*bound, ctx);
  // An "error" without the parse stage means evaluation itself must fail, with exactly that
  // message.
  if (expect.contains("error")) {
    ASSERT_FALSE(result) << "expected an error, got " << result->debug();
    EXPECT_EQ(result.error().to_string(), expect["error"].get<std::string>());
    return;
  }
  ASSERT_TRUE(result) << "eval failed: " << result.error().to_string();
  // Otherwise the expect object is itself a typed value, in the same {"kind", "value"} form as the
  // state.
  Value want = typed_value(expect);
  EXPECT_TRUE(same_value(*result, want)) << "got " << result->debug() << ", want " << want.debug();
}

TEST(PolarsExprFixture, FixtureLoads) {
  // An empty error string means the file opened and parsed with an "entries" field.
  EXPECT_EQ(fixture().error, "");
  EXPECT_FALSE(fixture().cases.empty());
}

// The generated test names are the fixture entry names, so they must be unique and valid gtest
// names.
INSTANTIATE_TEST_SUITE_P(Polars, PolarsExprTest, ::testing::ValuesIn(fixture().cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::dsl
