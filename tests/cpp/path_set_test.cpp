/*
 * Tests StateColumns and PathSet. StateColumns stores rows of named values and takes its column
 * names from its first row. A row whose names differ from those is kept whole as an irregular row,
 * and so is every row once the first row repeats a name. PathSet stores paths as flat node and
 * edge arrays, with one state row per path and one step row per node. Paths are written by calling
 * use_ids, then open_path, then either commit_path or abandon_path. The tests compare rendered
 * text after single appends, bulk appends and truncation.
 */
#include "traversal/path_set.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_tables.h"

namespace tarnwick {
namespace {

using dsl::Value;

// Prints name=value pairs in row order, each followed by a space, to match the expected strings.
std::string show(const StateRow& row) {
  std::string out;
  for (const auto& [name, value] : row) out += name + "=" + value.debug() + " ";
  return out;
}

std::vector<std::string> shown(const StateColumns& columns) {
  std::vector<std::string> out;
  for (size_t r = 0; r < columns.rows(); ++r) out.push_back(show(columns.row(r)));
  return out;
}

// Rows under other names than the first row's, or with a name twice, read
// back exactly as appended, also after merges and cuts.
TEST(StateColumns, RowsOfOtherNamesAreKeptWhole) {
  StateColumns a;
  a.append({{"x", Value::i64(1)}, {"y", Value::str("p")}});
  a.append({{"y", Value::i64(2)}, {"x", Value::i64(3)}});  // other order
  a.append({{"x", Value::i64(4)}});                          // fewer
  a.append({{"x", Value::i64(5)}, {"y", Value::null()}});
  EXPECT_EQ(a.names(), (std::vector<std::string>{"x", "y"}));
  // Names come from the first row. The reordered row and the shorter row count as irregular; the
  // row with a null y matches the names and does not.
  EXPECT_EQ(a.irregular_rows().size(), 2u);
  const std::vector<std::string> want = {R"(x=I64(1) y=Str("p") )", "y=I64(2) x=I64(3) ", "x=I64(4) ",
                                         "x=I64(5) y=Null "};
  EXPECT_EQ(shown(a), want);

  StateColumns b;
  b.append({{"x", Value::i64(6)}, {"y", Value::i64(7)}});
  b.append({{"z", Value::i64(8)}});
  // b's first row matches x, y. Its z row joins the irregular rows of a.
  a.append(std::move(b));
  ASSERT_EQ(a.rows(), 6u);
  EXPECT_EQ(show(a.row(4)), "x=I64(6) y=I64(7) ");
  EXPECT_EQ(show(a.row(5)), "z=I64(8) ");

  StateColumns other_names;
  other_names.append({{"q", Value::i64(9)}});
  a.append(std::move(other_names));
  EXPECT_EQ(show(a.row(6)), "q=I64(9) ");

  // Cutting to three rows drops the merged rows. The count after the next append shows only the
  // two original irregular rows remain, and the new x, y row is regular.
  a.truncate(3);
  EXPECT_EQ(shown(a), std::vector<std::string>(want.begin(), want.begin() + 3));
  a.append({{"x", Value::i64(10)}, {"y", Value::i64(11)}});
  EXPECT_EQ(show(a.row(3)), "x=I64(10) y=I64(11) ");
  EXPECT_EQ(a.irregular_rows().size(), 2u);
}

TEST(StateColumns, ANameTwiceKeepsEveryRowWhole) {
  StateColumns c;
  c.append({{"a", Value::i64(1)}, {"a", Value::i64(2)}});
  c.append({{"a", Value::i64(3)}});
  // Because the first row repeats a name, no column names are kept, and every row still reads back
  // as written.
  EXPECT_TRUE(c.names().empty());
  EXPECT_EQ(shown(c), (std::vector<std::string>{"a=I64(1) a=I64(2) ", "a=I64(3) "}));
}

TEST(StateColumns, SlotsByNameListMatchRowsByValue) {
  const std::vector<std::string> names{"d", "s"};
  const std::vector<std::string> same{"d", "s"};
  const std::vector<std::string> other{"s"};
  StateColumns c;
  // The callback is given each slot's index, so the names d, s get 0 and 1.
  c.append_slots(names, [](size_t k) { return Value::u64(k); });
  // A different vector holding the same names counts as matching, so only the {"s"} row is
  // irregular.
  c.append_slots(same, [](size_t k) { return Value::u64(10 + k); });
  c.append_slots(other, [](size_t) { return Value::u64(20); });
  c.append({{"d", Value::u64(30)}, {"s", Value::u64(31)}});
  EXPECT_EQ(shown(c), (std::vector<std::string>{"d=U64(0) s=U64(1) ", "d=U64(10) s=U64(11) ", "s=U64(20) ",
                                                "d=U64(30) s=U64(31) "}));
  EXPECT_EQ(c.irregular_rows().size(), 1u);
}

// Paths of every length, the empty one included, keep their offsets
// through merges, cuts and an abandoned path.
TEST(PathSet, OffsetsAtBoundaries) {
  // Ten nodes with a chain of three edges: 0 to 1, 1 to 2, 2 to 3.
  auto repo = Repo::from_tables(testing::dense_nodes(10), testing::dense_edges({{0, 1}, {1, 2}, {2, 3}}));
  ASSERT_TRUE(repo);
  auto ids = ExternalIds::of(repo->identity());
  // Every call below passes one more node than edges. It writes one state row for the path and one
  // step row per node, each valued state * 10 + k.
  auto add = [&](PathSet& set, std::vector<NodeIndex> nodes, std::vector<EdgeRow> edges, uint64_t state) {
    set.use_ids(ids);
    auto room = set.open_path(edges.size());
    std::copy(nodes.begin(), nodes.end(), room.nodes);
    std::copy(edges.begin(), edges.end(), room.edges);
    set.write_states().append({{"s", Value::u64(state)}});
    for (size_t k = 0; k < nodes.size(); ++k) set.write_steps().append({{"s", Value::u64(state * 10 + k)}});
    set.commit_path();
  };
  auto render = [](const PathSet& set) {
    std::vector<std::string> out;
    for (size_t i = 0; i < set.size(); ++i) {
      const GraphPath p = set[i];
      std::string text;
      // Appended piece by piece: g++ 12 warns falsely on "literal" + string&&.
      for (const auto& n : p.nodes) {
        text += n.display();
        text += ' ';
      }
      text += '/';
      for (const auto& e : p.edges) {
        text += ' ';
        text += e.display();
      }
      text += " /";
      text += show(p.state);
      text += '/';
      for (const auto& row : *p.intermediate_states) text += show(row);
      out.push_back(text);
    }
    return out;
  };

  PathSet a;
  EXPECT_TRUE(a.empty());
  add(a, {4}, {}, 1);
  add(a, {0, 1, 2}, {0, 1}, 2);
  // A five-edge path is written and then abandoned. Node 9 must not appear in any rendered path.
  auto abandoned = a.open_path(5);
  abandoned.nodes[0] = 9;
  a.abandon_path();
  add(a, {5}, {}, 3);
  PathSet b;
  add(b, {1, 2}, {1}, 4);
  add(b, {7}, {}, 5);
  a.append(std::move(b));
  // Appending an empty set changes nothing.
  a.append(PathSet());
  const std::vector<std::string> want = {
      "4 / /s=U64(1) /s=U64(10) ",
      "0 1 2 / 0 1 /s=U64(2) /s=U64(20) s=U64(21) s=U64(22) ",
      "5 / /s=U64(3) /s=U64(30) ",
      "1 2 / 1 /s=U64(4) /s=U64(40) s=U64(41) ",
      "7 / /s=U64(5) /s=U64(50) ",
  };
  EXPECT_EQ(render(a), want);
  // Path lengths give 1+3+1+2+1 = 8 nodes and 0+2+0+1+0 = 3 edges.
  EXPECT_EQ(a.all_nodes().size(), 8u);
  EXPECT_EQ(a.all_edges().size(), 3u);

  // Appending parts all at once gives what appending them in turn gives,
  // empty parts and an empty start included.
  for (bool start_empty : {true, false}) {
    auto parts = [&] {
      // Parts 0 and 2 stay empty, which checks that empty sets in the middle are skipped.
      std::vector<PathSet> out(4);
      add(out[1], {0, 1}, {0}, 8);
      add(out[1], {2}, {}, 9);
      add(out[3], {1, 2, 3}, {1, 2}, 10);
      return out;
    };
    PathSet all, in_turn;
    if (!start_empty) {
      add(all, {6}, {}, 7);
      add(in_turn, {6}, {}, 7);
    }
    auto all_parts = parts(), turn_parts = parts();
    all.append_all(all_parts);
    for (auto& part : turn_parts) in_turn.append(std::move(part));
    EXPECT_EQ(render(all), render(in_turn));
    EXPECT_EQ(all.size(), start_empty ? 3u : 4u);
    // append_all moves every part's paths out, leaving each part empty.
    for (const auto& part : all_parts) EXPECT_TRUE(part.empty());
  }

  a.truncate(4);
  EXPECT_EQ(render(a), std::vector<std::string>(want.begin(), want.begin() + 4));
  a.truncate(0);
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(a.all_nodes().empty() && a.all_edges().empty());
  // as_const selects the const steps(), which must report no step rows after the full cut.
  EXPECT_EQ(std::as_const(a).steps()->rows(), 0u);
  // The set must accept new paths after being cut to nothing.
  add(a, {3}, {}, 6);
  EXPECT_EQ(render(a), std::vector<std::string>{"3 / /s=U64(6) /s=U64(60) "});
}

}  // namespace
}  // namespace tarnwick
