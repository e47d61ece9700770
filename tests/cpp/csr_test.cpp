/*
 * Checks that build_csr groups edges by source node and that build_incoming_csr groups them by
 * destination node. The CSR built from Endpoints stores offsets per node, targets, and edge_rows
 * pointing back to input rows. The incoming CSR is derived from it and keeps each node's sources
 * in edge-row order rather than source order. Cases cover empty graphs, parallel edges, self-loops
 * and random graphs.
 */
#include "graph/csr.h"

#include <gtest/gtest.h>

#include <random>

namespace tarnwick {
namespace {

// Splits (src, dst) pairs into the parallel src and dst vectors of Endpoints, so the pair at index
// i becomes edge row i.
Endpoints make(std::vector<std::pair<NodeIndex, NodeIndex>> pairs) {
  Endpoints e;
  for (auto [s, d] : pairs) {
    e.src.push_back(s);
    e.dst.push_back(d);
  }
  return e;
}

TEST(CsrTest, EmptyGraphs) {
  // Even with zero nodes, offsets holds the single leading 0. With n nodes there are n + 1
  // offsets, so node v's slots are [offsets[v], offsets[v+1]).
  auto none = build_csr(0, make({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->offsets, std::vector<uint32_t>{0});
  auto isolated = build_csr(3, make({}));
  ASSERT_TRUE(isolated);
  EXPECT_EQ(isolated->offsets, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_TRUE(isolated->targets.empty());
  EXPECT_EQ(build_incoming_csr(*isolated).offsets, (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST(CsrTest, SlotsKeepEdgeRowOrder) {
  // Rows: 0: 0->2, 1: 0->1, 2: 1->0, 3: 0->1 (parallel), 4: 2->2 (self-loop)
  auto csr = build_csr(3, make({{0, 2}, {0, 1}, {1, 0}, {0, 1}, {2, 2}}));
  ASSERT_TRUE(csr);
  // Node 0 owns rows 0, 1 and 3, giving slots 0..3. Node 1 owns row 2 (slot 3) and node 2 owns row
  // 4 (slot 4). Inside node 0 the slots follow row order, hence edge_rows {0, 1, 3, 2, 4}.
  EXPECT_EQ(csr->offsets, (std::vector<uint32_t>{0, 3, 4, 5}));
  EXPECT_EQ(csr->targets, (std::vector<NodeIndex>{2, 1, 1, 0, 2}));
  EXPECT_EQ(csr->edge_rows, (std::vector<EdgeRow>{0, 1, 3, 2, 4}));
  auto in = build_incoming_csr(*csr);
  // In-degrees are 1 (row 2), 2 (rows 1, 3) and 2 (rows 0, 4), so the offsets run 0, 1, 3, 5.
  EXPECT_EQ(in.offsets, (std::vector<uint32_t>{0, 1, 3, 5}));
  // node 1 receives rows 1 and 3 (both from 0); node 2 rows 0 (from 0), 4 (from 2)
  EXPECT_EQ(in.sources, (std::vector<NodeIndex>{1, 0, 0, 0, 2}));
}

TEST(CsrTest, IncomingSourcesInEdgeRowOrder) {
  // Rows: 0: 2->1, 1: 0->1. Sorted by source the slots would be 0->1, 2->1.
  auto csr = build_csr(3, make({{2, 1}, {0, 1}}));
  ASSERT_TRUE(csr);
  auto in = build_incoming_csr(*csr);
  // Node 1 must list 2 before 0, as in rows 0 and 1. Sorting by source would give 0, 2 instead.
  auto sources = in.neighbors(1);
  EXPECT_EQ(std::vector<NodeIndex>(sources.begin(), sources.end()), (std::vector<NodeIndex>{2, 0}));
}

// Both incoming builders (edges sorted by source or not) against a direct
// construction from the endpoint list.
TEST(CsrTest, IncomingMatchesDirectConstruction) {
  // The fixed seed makes the 3000 random edges the same on every run.
  std::mt19937 rng(7);
  for (bool sorted : {false, true}) {
    const NodeIndex n = 200;
    std::vector<std::pair<NodeIndex, NodeIndex>> pairs;
    for (int i = 0; i < 3000; ++i) pairs.emplace_back(rng() % n, rng() % n);
    // stable_sort keeps row order among equal sources, and the sorted pairs become the edge rows
    // passed to build_csr.
    if (sorted) std::stable_sort(pairs.begin(), pairs.end(), [](auto a, auto b) { return a.first < b.first; });
    auto endpoints = make(pairs);
    auto csr = build_csr(n, endpoints);
    ASSERT_TRUE(csr);
    auto in = build_incoming_csr(*csr);
    std::vector<std::vector<NodeIndex>> expected(n);
    // Appending in pair order gives each destination its sources in edge-row order, which is the
    // order the incoming CSR must reproduce.
    for (auto [s, d] : pairs) expected[d].push_back(s);
    for (NodeIndex v = 0; v < n; ++v) {
      auto got = in.neighbors(v);
      EXPECT_EQ(std::vector<NodeIndex>(got.begin(), got.end()), expected[v]) << "node " << v;
    }
  }
}

}  // namespace
}  // namespace tarnwick
