/*
 * Tests Repo::from_tables. From the id columns it picks a dense, u64-mapped or string identity.
 * The tests also check its errors for bad edge rows, its degree and incoming-neighbor results, and
 * payload replacement, where the row counts must match the topology.
 */
#include "graph/repo.h"

#include <gtest/gtest.h>

#include "test_tables.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;

TEST(RepoTest, RowPositionIdsGiveDenseIdentity) {
  auto repo = Repo::from_tables(dense_nodes(3), dense_edges({{0, 1}, {1, 2}}));
  ASSERT_TRUE(repo) << repo.error().to_string();
  EXPECT_TRUE(repo->identity().is_dense());
  // Ids equal to row positions give a dense identity. Id 3 is past the last of three nodes, and a
  // string id never matches an integer identity.
  EXPECT_EQ(repo->internal_node(GraphId(uint64_t{2})), NodeIndex{2});
  EXPECT_FALSE(repo->internal_node(GraphId(uint64_t{3})));
  EXPECT_FALSE(repo->internal_node(GraphId(std::string_view("1"))));
}

TEST(RepoTest, OtherIntegerIdsGiveMappedIdentity) {
  // swapped node rows
  auto swapped = Repo::from_tables(u64_nodes({1, 0, 2}), dense_edges({{0, 1}}));
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(swapped->identity().is_u64());
  EXPECT_EQ(swapped->internal_node(GraphId(uint64_t{0})), NodeIndex{1});
  // edge ids starting at 1
  auto shifted = Repo::from_tables(dense_nodes(2), u64_edges({{1, 0, 1}}));
  ASSERT_TRUE(shifted);
  EXPECT_TRUE(shifted->identity().is_u64());
  EXPECT_EQ(shifted->identity().edge_id(0), GraphId(uint64_t{1}));
  // empty tables
  auto empty = Repo::from_tables(dense_nodes(0), dense_edges({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->identity().is_dense());
  // With no nodes, the CSR still holds one offset of 0.
  EXPECT_EQ(empty->csr().offsets, std::vector<uint32_t>{0});
}

TEST(RepoTest, NumeralStringsStayStrings) {
  // String ids that look like numbers are not parsed, so the identity is string-based.
  auto nodes = batch({"id"}, {str_array({"0", "1"})});
  auto edges = batch({"id", "src", "dest"}, {str_array({"0"}), str_array({"0"}), str_array({"1"})});
  auto repo = Repo::from_tables(nodes, edges);
  ASSERT_TRUE(repo);
  EXPECT_TRUE(repo->identity().is_str());
  EXPECT_FALSE(repo->internal_node(GraphId(uint64_t{1})));
  EXPECT_EQ(repo->internal_node(GraphId(std::string_view("1"))), NodeIndex{1});
}

// The dense scan must report the same first error as the mapped path.
TEST(RepoTest, DenseScanReportsFirstBadRow) {
  struct Case {
    std::vector<U64Edge> edges;
    std::string message;
  };
  // The first bad row in order is reported, whatever its kind. In the third case, row 0's missing
  // src 5 comes before row 1's null src.
  std::vector<Case> cases = {
      {{{0, 0, 1}, {1, std::nullopt, 9}}, "edges row 1 has null src"},
      {{{0, 0, 1}, {1, 1, std::nullopt}}, "edges row 1 has null dest"},
      {{{0, 5, 1}, {1, std::nullopt, 1}}, "edge row 0 references missing src 5"},
      {{{0, 0, 1}, {1, 1, 2}}, "edge row 1 references missing dest 2"},
  };
  for (const auto& c : cases) {
    auto repo = Repo::from_tables(dense_nodes(2), u64_edges(c.edges));
    ASSERT_FALSE(repo);
    EXPECT_EQ(repo.error().to_string(), c.message);
  }
}

TEST(RepoTest, LazyCachesAreConsistent) {
  // 0->1, 2->1, 1->1, 0->1
  auto repo = Repo::from_tables(dense_nodes(3), dense_edges({{0, 1}, {2, 1}, {1, 1}, {0, 1}}));
  ASSERT_TRUE(repo);
  // Out-degrees are 2, 1, 1, and all four edges enter node 1. Adding the two gives 2, 5, 1, with
  // the self-loop counted in both directions.
  EXPECT_EQ(repo->out_degrees(), (std::vector<uint32_t>{2, 1, 1}));
  EXPECT_EQ(repo->in_degrees(), (std::vector<uint32_t>{0, 4, 0}));
  EXPECT_EQ(repo->degrees(), (std::vector<uint64_t>{2, 5, 1}));
  auto in = repo->incoming().neighbors(1);
  // Incoming neighbors of node 1 follow edge order, and the repeated source 0 appears twice.
  EXPECT_EQ(std::vector<NodeIndex>(in.begin(), in.end()), (std::vector<NodeIndex>{0, 2, 1, 0}));
}

TEST(RepoTest, PayloadsKeepRowsWithoutColumns) {
  auto repo = Repo::from_tables(dense_nodes(4), dense_edges({{0, 1}}));
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->node_payload()->num_columns(), 0);
  EXPECT_EQ(repo->node_payload()->num_rows(), 4);
  EXPECT_EQ(repo->edge_payload()->num_rows(), 1);

  // Five node rows against four topology nodes are rejected, and the existing payloads stay in
  // place.
  auto bad = repo->set_payloads(*dense_nodes(5), *dense_edges({{0, 1}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "projected nodes table has 5 rows but topology expects 4");
  EXPECT_EQ(repo->node_payload()->num_rows(), 4);

  auto w = batch({"w"}, {u64_array({7})});
  // Row counts that match are accepted, and both payloads are replaced.
  ASSERT_TRUE(repo->set_payloads(*batch({"x"}, {u64_array({1, 2, 3, 4})}), *w));
  EXPECT_EQ(repo->node_payload()->schema()->field(0)->name(), "x");
  EXPECT_EQ(repo->edge_payload()->schema()->field(0)->name(), "w");
}

}  // namespace
}  // namespace tarnwick
